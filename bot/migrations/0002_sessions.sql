-- Server-side sessions of the web sign-in. A session is found by the SHA-256 of its
-- id: the id itself is never stored, so a reader of this table cannot take one over.
-- A pending session (a sign-in in progress) becomes signed_in when the user signs in;
-- expires_at is the end of its life, pushed out as a signed-in session is used.
CREATE TABLE bot_sessions (
    id_hash    bytea       PRIMARY KEY,
    data       jsonb       NOT NULL,
    signed_in  boolean     NOT NULL DEFAULT false,
    expires_at timestamptz NOT NULL
);

-- The sweep takes expired rows oldest first.
CREATE INDEX bot_sessions_expires_at ON bot_sessions (expires_at);
