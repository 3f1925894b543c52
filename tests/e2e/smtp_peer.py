#!/usr/bin/python3
"""SMTP server of the mail end-to-end tests, run in the peer namespace.

Offers STARTTLS with the given certificate and AUTH LOGIN (also as "auth login" in lower case, as
some clients send it) once TLS runs. Every accepted mail becomes one file in the mail
directory: header lines "Peer:", "Mail-From:", "Rcpt-To:" (one per recipient), "Login:" (empty
when none) and "TLS:" (yes/no), an empty line, then the content as the client sent it after the
server removed the dot-stuffing. The file appears whole (written, then renamed). A file
"ready" in the mail directory says the server listens.

usage: smtp_peer.py ADDRESS PORT CERT KEY MAILDIR USER PASSWORD
"""

import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, directory, user, password):
        self.directory = directory
        self.user = user
        self.password = password
        self.count = 0

    # The mechanism name of aiosmtpd is case sensitive: "auth login" needs its own method.
    async def auth_login(self, server, args):
        login = await server.challenge_auth("Username:")
        if not isinstance(login, bytes):
            return AuthResult(success=False, handled=True)
        password = await server.challenge_auth("Password:")
        if not isinstance(password, bytes):
            return AuthResult(success=False, handled=True)
        good = login.decode("utf-8", "replace") == self.user and \
            password.decode("utf-8", "replace") == self.password
        return AuthResult(success=good, handled=False,
                          auth_data=LoginPassword(login, password))

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        login = ""
        if isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login.decode("utf-8", "replace")
        head = "Peer: %s %s\n" % tuple(session.peer[:2])
        head += "Mail-From: %s\n" % envelope.mail_from
        head += "".join("Rcpt-To: %s\n" % rcpt for rcpt in envelope.rcpt_tos)
        head += "Login: %s\n" % login
        head += "TLS: %s\n\n" % ("yes" if server._tls_protocol is not None else "no")
        path = os.path.join(self.directory, "mail-%03d.eml" % self.count)
        with open(path + ".tmp", "wb") as file:
            file.write(head.encode() + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"


def main():
    address, port, cert, key, directory, user, password = sys.argv[1:8]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    handler = Handler(directory, user, password)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(handler, tls_context=context, require_starttls=True,
                    auth_require_tls=True, hostname="mail.example.test",
                    decode_data=False, ident="test SMTP")

    server = loop.run_until_complete(loop.create_server(factory, host=address, port=int(port)))
    with open(os.path.join(directory, "ready"), "w") as file:
        file.write("%d\n" % os.getpid())
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
