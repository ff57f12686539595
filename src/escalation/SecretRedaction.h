#pragma once

#include <QString>
#include <QStringList>

// A URL as it may be shown: scheme, host and port only. Webhook tokens travel in the path, the
// query or the user part, so all of them go.
QString redactUrl(const QString &url);

// Removes every known secret from texts that leave the delivery code (history details, test
// reports, log lines): the whole secret URLs, their paths, queries, user parts and the pieces
// of them, and the passwords.
class SecretRedactor {
public:
    void addUrl(const QString &url);
    void addSecret(const QString &secret);
    QString apply(QString text) const;

private:
    QStringList m_secrets; // longest first, so a piece never leaves the rest of a longer one
};
