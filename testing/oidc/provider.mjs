// An OpenID Connect provider on loopback for the sign-in tests, laid out as the
// production provider is: issuer <origin>/realms/<realm>, endpoints under
// /protocol/openid-connect/. It prints one JSON line {"issuer": ..., "port": ...} once
// it listens, and runs until it is killed.
//
// Settings come as one JSON argument:
//   {"realm", "client_id", "client_secret", "redirect_uris": [...],
//    "post_logout_redirect_uris": [...], "users": {login: {claims...}},
//    "passwords": {login: password}}
// Any password signs a known user in, unless "passwords" names one for that login (the
// local system's demo user has one, so that what it prints is what signs in); an unknown
// login is refused.
import http from 'node:http';
import crypto from 'node:crypto';
import Provider from 'oidc-provider';

const settings = JSON.parse(process.argv[2] ?? '{}');
const realm = settings.realm ?? 'test';
const prefix = `/realms/${realm}`;
const users = settings.users ?? {};
const passwords = settings.passwords ?? {};

function jwk(type, options, alg, kid) {
  const { privateKey } = crypto.generateKeyPairSync(type, options);
  return { ...privateKey.export({ format: 'jwk' }), alg, use: 'sig', kid };
}

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const issuer = `http://127.0.0.1:${port}${prefix}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: settings.client_id ?? 'bot',
      client_secret: settings.client_secret ?? 'secret',
      redirect_uris: settings.redirect_uris ?? [],
      post_logout_redirect_uris: settings.post_logout_redirect_uris ?? [],
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_basic',
      id_token_signed_response_alg: settings.id_token_alg ?? 'RS256',
    }],
    jwks: { keys: [
      jwk('rsa', { modulusLength: 2048 }, 'RS256', 'rs-1'),
      jwk('ec', { namedCurve: 'P-256' }, 'ES256', 'es-1'),
    ] },
    routes: {
      authorization: '/protocol/openid-connect/auth',
      token: '/protocol/openid-connect/token',
      jwks: '/protocol/openid-connect/certs',
      userinfo: '/protocol/openid-connect/userinfo',
      end_session: '/protocol/openid-connect/logout',
    },
    features: { devInteractions: { enabled: true }, rpInitiatedLogout: { enabled: true } },
    pkce: { required: () => false },
    // The custom claims ride in the ID token itself, as the service reads them there.
    conformIdTokenClaims: false,
    claims: { openid: ['sub'], email: ['email'], profile: ['name', 'plan', 'content_expires'] },
    cookies: { keys: ['test-only-cookie-key'] },
    findAccount: async (ctx, id) => {
      if (!Object.hasOwn(users, id)) return undefined;
      return { accountId: id, claims: async () => ({ sub: id, ...users[id] }) };
    },
    // Consent is taken as given for the one client.
    loadExistingGrant: async (ctx) => {
      const grant = new ctx.oidc.provider.Grant({
        clientId: ctx.oidc.client.clientId,
        accountId: ctx.oidc.session.accountId,
      });
      grant.addOIDCScope('openid email profile');
      await grant.save();
      return grant;
    },
  });
  provider.proxy = false;
  const callback = provider.callback();
  server.on('request', (req, res) => {
    if (!req.url.startsWith(prefix + '/') && req.url !== prefix) {
      res.statusCode = 404;
      res.end();
      return;
    }
    // Mounted below the realm's path, as a sub-application sees it.
    req.originalUrl = req.url;
    req.url = req.url.slice(prefix.length) || '/';
    if (req.method === 'POST' && /^\/interaction\/[^/?]+(\?|$)/.test(req.url)) {
      checkPassword(req, res, () => callback(req, res));
      return;
    }
    callback(req, res);
  });
  // The login form's submission, read here whole to check the password of a login that
  // has one; the provider then takes the body already read (req.body).
  function checkPassword(req, res, next) {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > 65536) {
        res.statusCode = 413;
        res.end();
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (res.writableEnded) return;
      const body = Buffer.concat(chunks);
      const form = new URLSearchParams(body.toString());
      const login = form.get('login');
      if (form.get('prompt') === 'login' && login !== null && Object.hasOwn(passwords, login) &&
          form.get('password') !== passwords[login]) {
        res.statusCode = 401;
        res.setHeader('Content-Type', 'text/html; charset=utf-8');
        res.end('<!DOCTYPE html><title>Sign-in</title><p>Wrong password.</p>' +
                '<p><a href="">Try again</a></p>\n');
        return;
      }
      req.body = body;
      next();
    });
  }
  process.stdout.write(JSON.stringify({ issuer, port }) + '\n');
  // The launcher stops reading stdout after that line: whatever the provider prints
  // later goes to stderr, or a write to the closed pipe would kill it.
  console.log = console.info = (...args) => console.error(...args);
});
