-- Each bot's persistent key-value data: one row per (bot, key).
CREATE TABLE bot_kv (
    bot_id     text        NOT NULL,
    key        text        NOT NULL,
    value      text        NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (bot_id, key)
);

-- The lines bots' scripts log, kept for reading back later.
CREATE TABLE bot_logs (
    id         bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    bot_id     text        NOT NULL,
    level      text        NOT NULL CHECK (level IN ('info', 'warn', 'error')),
    message    text        NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX bot_logs_bot_id_created_at ON bot_logs (bot_id, created_at);
