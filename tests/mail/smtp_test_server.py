#!/usr/bin/python3
"""Loopback SMTP server for the mail tests (aiosmtpd).

Writes its port to <dir>/port once it listens. Every received mail goes to
<dir>/mail_<n>.eml (content as received, dots already unstuffed) and
<dir>/mail_<n>.meta (key=value lines); RCPT and AUTH commands are appended
to <dir>/events, one line each.
"""
import argparse
import warnings
import asyncio
import email
import email.header
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--auth", default="")          # user:password
    ap.add_argument("--require-auth", action="store_true")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    ap.add_argument("--data-delay", type=float, default=0.0)
    a = ap.parse_args()
    warnings.simplefilter("ignore")

    counter = [0]

    def event(line):
        with open(os.path.join(a.dir, "events"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = False
        user = ""
        if isinstance(auth_data, LoginPassword):
            user = auth_data.login.decode("utf-8", "replace")
            want_user, _, want_pass = a.auth.partition(":")
            ok = (auth_data.login == want_user.encode() and auth_data.password == want_pass.encode())
        if ok:
            session.qmx_user = user
        event("auth %s %s %s tls=%d" % (mechanism, user, "ok" if ok else "fail",
                                        1 if session.ssl else 0))
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            event("rcpt %s peer=%d" % (address, session.peer[1]))
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if a.data_delay:
                await asyncio.sleep(a.data_delay)
            counter[0] += 1
            n = counter[0]
            raw = envelope.original_content or envelope.content
            msg = email.message_from_bytes(raw)
            subj = msg.get("Subject", "")
            decoded = str(email.header.make_header(email.header.decode_header(subj)))
            with open(os.path.join(a.dir, "mail_%d.eml" % n), "wb") as f:
                f.write(raw)
            meta = [
                "peer=%d" % session.peer[1],
                "from=%s" % envelope.mail_from,
                "rcpts=%s" % ",".join(envelope.rcpt_tos),
                "tls=%d" % (1 if session.ssl else 0),
                "auth=%s" % getattr(session, "qmx_user", ""),
                "subject=%s" % decoded,
            ]
            tmp = os.path.join(a.dir, "mail_%d.tmp" % n)
            with open(tmp, "w", encoding="utf-8") as f:
                f.write("\n".join(meta) + "\n")
            os.rename(tmp, os.path.join(a.dir, "mail_%d.meta" % n))
            return "250 Message accepted"

    tls = None
    if a.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    def factory():
        kw = dict(enable_SMTPUTF8=True, tls_context=tls, require_starttls=False)
        if a.auth:
            kw.update(authenticator=authenticator, auth_required=a.require_auth,
                      auth_require_tls=tls is not None)
        return SMTP(Handler(), hostname="qmx-test", **kw)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", a.port))
    port = server.sockets[0].getsockname()[1]
    tmp = os.path.join(a.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(a.dir, "port"))
    loop.run_forever()


if __name__ == "__main__":
    main()
