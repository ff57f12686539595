/*
 * Runs a scripted SMTP server on a free loopback port, driven by the owning thread's event loop.
 * Each accepted connection gets a Session whose socket feeds onRead. onRead cuts the byte stream
 * into CRLF command lines for command, or, after DATA, into a message ending in a lone dot.
 * command keeps per-session state: an open AUTH challenge, whether the login succeeded, and the
 * mail being built. Results land in the public members, which tests read directly; refuseMessages
 * is the one they set beforehand.
 */
#pragma once

// A small SMTP server on 127.0.0.1 for the mail channel's tests, served by the test thread's
// event loop (wait with QTRY_* or QSignalSpy::wait). It speaks EHLO, STARTTLS, AUTH PLAIN and
// LOGIN, MAIL, RCPT, DATA and QUIT, over plain TCP with STARTTLS offered or not, or over TLS from
// the first byte, and records what it was told and whether it was encrypted at the time.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <memory>
#include <vector>

class LoopbackSmtpServer : public QTcpServer {
    Q_OBJECT
public:
    // StartTls offers STARTTLS in EHLO until the link is encrypted, ImplicitTls handshakes before
    // the greeting, and NoTls never encrypts.
    enum class Mode { StartTls, ImplicitTls, NoTls };

    struct Mail {
        QByteArray from;
        QList<QByteArray> to;
        QByteArray data; // dot-unstuffed, without the final "."
        // Whether the socket was encrypted when the terminating dot arrived.
        bool encrypted = false;
    };

    LoopbackSmtpServer(Mode mode, const QByteArray &certPem, const QByteArray &keyPem,
                       QByteArray user, QByteArray password)
        : m_mode(mode), m_user(std::move(user)), m_password(std::move(password))
    {
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setLocalCertificate(QSslCertificate(certPem));
        // The key is parsed as an EC key, matching the P-256 key TestCertificate makes; VerifyNone
        // keeps the server from asking the client for a certificate.
        m_tls.setPrivateKey(QSslKey(keyPem, QSsl::Ec));
        m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        // No port is given, so the system picks a free one, which tests read from serverPort().
        listen(QHostAddress::LocalHost);
    }

    QList<Mail> mails;
    // Every credential the client offered, with whether the link was encrypted then.
    QList<QPair<QByteArray, bool>> logins;
    // Bytes the client sent in the clear (before any TLS): a password must never be in here.
    QByteArray clearText;
    int connections = 0;
    // The next this many messages are received whole and then refused with a temporary error.
    int refuseMessages = 0;

protected:
    void incomingConnection(qintptr fd) override
    {
        ++connections;
        auto *s = new QSslSocket(this);
        s->setSocketDescriptor(fd);
        s->setSslConfiguration(m_tls);
        // Sessions stay in m_sessions for the server's whole life, and each sits behind a
        // unique_ptr, so the raw pointer the lambdas capture stays valid as the vector grows.
        m_sessions.push_back(std::make_unique<Session>());
        Session *st = m_sessions.back().get();
        st->socket = s;
        connect(s, &QSslSocket::readyRead, this, [this, st] { onRead(st); });
        connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
        // Any TLS error ends the connection at once instead of letting the handshake go on.
        connect(s, &QSslSocket::sslErrors, s, [s](const QList<QSslError> &) { s->abort(); });
        if (m_mode == Mode::ImplicitTls) {
            // With implicit TLS the greeting waits for the handshake to finish, so even it goes
            // out encrypted.
            connect(s, &QSslSocket::encrypted, this, [this, st] { say(st, "220 loopback ESMTP"); });
            s->startServerEncryption();
        } else {
            say(st, "220 loopback ESMTP");
        }
    }

private:
    struct Session {
        QSslSocket *socket = nullptr;
        QByteArray buffer;
        bool inData = false;
        QByteArray authStep; // "PLAIN" or "LOGIN-USER", "LOGIN-PASS" while a challenge is open
        QByteArray loginUser;
        bool authed = false;
        Mail mail;
    };

    void say(Session *st, const QByteArray &line) { st->socket->write(line + "\r\n"); }

    void onRead(Session *st)
    {
        const QByteArray in = st->socket->readAll();
        // Only bytes read while the link was plain are recorded; once a STARTTLS handshake
        // completes, isEncrypted is true and nothing more is added.
        if (!st->socket->isEncrypted())
            clearText += in;
        st->buffer += in;
        // Loops until no complete line or message is left, since one read can carry several
        // pipelined commands, or a message followed by the next command.
        for (;;) {
            if (st->inData) {
                const qsizetype end = st->buffer.indexOf("\r\n.\r\n");
                // A message with an empty body arrives as a lone dot line at the very start of the
                // buffer, so that case is tested apart from the CRLF-dot-CRLF search.
                const qsizetype start = st->buffer.startsWith(".\r\n") ? 0 : -1;
                if (end < 0 && start < 0)
                    return;
                // For example, the buffer Hi CRLF ..x CRLF . CRLF gives end 7. The first 9 bytes
                // are kept, up to the last body CRLF, and 12 are dropped. Unstuffing then yields
                // Hi CRLF .x CRLF.
                QByteArray data = start == 0 ? QByteArray() : st->buffer.left(end + 2);
                st->buffer.remove(0, start == 0 ? 3 : end + 5);
                data.replace("\r\n..", "\r\n.");
                // A stuffed dot on the body's first line has no CRLF before it, so the replace
                // above misses it.
                if (data.startsWith(".."))
                    data.remove(0, 1);
                st->inData = false;
                if (refuseMessages > 0) {
                    // Taken whole, then refused: the client must try again later.
                    --refuseMessages;
                    // The refused message is dropped together with its sender and recipients, so
                    // the client has to repeat MAIL and RCPT.
                    st->mail = Mail();
                    say(st, "451 try again later");
                    continue;
                }
                st->mail.data = data;
                st->mail.encrypted = st->socket->isEncrypted();
                mails.append(st->mail);
                st->mail = Mail();
                say(st, "250 queued");
                continue;
            }
            const qsizetype eol = st->buffer.indexOf("\r\n");
            if (eol < 0)
                return;
            const QByteArray line = st->buffer.left(eol);
            // The CRLF goes with the line; an incomplete line stays in the buffer for the next
            // read.
            st->buffer.remove(0, eol + 2);
            command(st, line);
        }
    }

    void checkLogin(Session *st, const QByteArray &user, const QByteArray &password)
    {
        // Every attempt is logged as user:password, whether or not it succeeds.
        logins.append({user + ':' + password, st->socket->isEncrypted()});
        st->authed = user == m_user && password == m_password;
        say(st, st->authed ? "235 ok" : "535 authentication failed");
    }

    void command(Session *st, const QByteArray &line)
    {
        // While a challenge is open, the next line is a base64 answer rather than a command. The
        // step is cleared before the answer is handled, so a bad answer cannot leave the session
        // stuck in it.
        if (!st->authStep.isEmpty()) {
            const QByteArray v = QByteArray::fromBase64(line);
            const QByteArray step = st->authStep;
            st->authStep.clear();
            if (step == "PLAIN") {
                // The PLAIN answer holds authzid, user and password separated by NUL bytes; a
                // missing part comes back empty and simply fails the comparison.
                const QList<QByteArray> p = v.split('\0');
                checkLogin(st, p.value(1), p.value(2));
            } else if (step == "LOGIN-USER") {
                st->loginUser = v;
                st->authStep = "LOGIN-PASS";
                // Asks for the password; the answer comes back through the open-step branch above.
                say(st, "334 UGFzc3dvcmQ6");
            } else {
                checkLogin(st, st->loginUser, v);
            }
            return;
        }
        // The verb is matched without regard to case; arg is the rest of the line, for example
        // FROM:<a@b> after MAIL.
        const QByteArray verb = line.split(' ').value(0).toUpper();
        const QByteArray arg = line.mid(verb.size()).trimmed();
        const bool secure = st->socket->isEncrypted();
        if (verb == "EHLO") {
            say(st, "250-loopback");
            if (m_mode == Mode::StartTls && !secure)
                say(st, "250-STARTTLS");
            say(st, "250-AUTH PLAIN LOGIN");
            say(st, "250 8BITMIME");
        } else if (verb == "HELO") {
            say(st, "250 loopback");
        } else if (verb == "STARTTLS" && m_mode == Mode::StartTls && !secure) {
            say(st, "220 go ahead");
            // The 220 is written before the handshake starts, so the client reads it in the clear.
            // Later replies go out encrypted, and a second STARTTLS falls through to 502.
            st->socket->startServerEncryption();
        } else if (verb == "AUTH") {
            const QByteArray mech = arg.split(' ').value(0).toUpper();
            const QByteArray initial = arg.split(' ').value(1);
            if (mech == "PLAIN" && !initial.isEmpty()) {
                st->authStep = "PLAIN";
                // An initial response on the AUTH line is fed back through command, which now
                // finds the open PLAIN step.
                command(st, initial);
            } else if (mech == "PLAIN") {
                st->authStep = "PLAIN";
                say(st, "334 ");
            } else if (mech == "LOGIN") {
                st->authStep = "LOGIN-USER";
                say(st, "334 VXNlcm5hbWU6");
            } else {
                say(st, "504 unknown mechanism");
            }
        } else if (verb == "MAIL") {
            if (!st->authed) {
                say(st, "530 authentication required");
                return;
            }
            // Keeps what follows the colon. Without a colon, indexOf gives -1 and the whole
            // argument is kept.
            st->mail.from = arg.mid(arg.indexOf(':') + 1).trimmed();
            say(st, "250 ok");
        } else if (verb == "RCPT") {
            st->mail.to.append(arg.mid(arg.indexOf(':') + 1).trimmed());
            say(st, "250 ok");
        } else if (verb == "DATA") {
            st->inData = true;
            say(st, "354 go on");
        } else if (verb == "QUIT") {
            say(st, "221 bye");
            // The bye is flushed before the socket closes, and the disconnected connection then
            // schedules its deletion.
            st->socket->disconnectFromHost();
        } else if (verb == "RSET" || verb == "NOOP") {
            say(st, "250 ok");
        } else {
            say(st, "502 not here");
        }
    }

    Mode m_mode;
    QByteArray m_user, m_password;
    QSslConfiguration m_tls;
    std::vector<std::unique_ptr<Session>> m_sessions;
};
