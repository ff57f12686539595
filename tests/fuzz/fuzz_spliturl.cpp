// SplitUrl and the request HttpPost builds from it, on any address: the parts put back together
// give the address again, and the port is 80 unless a number follows the host's first ":".

#include "FuzzSupport.h"
#include "UnUmsAgent.h"

#include <cctype>

namespace {

// The port text as a plain decimal number (ASCII blanks around it aside); nullopt otherwise.
std::optional<int> plainPort(QString t)
{
    const auto blank = [](QChar c) { return c.unicode() < 0x80 && std::isspace(c.unicode()); };
    while (!t.isEmpty() && blank(t.back()))
        t.chop(1);
    while (!t.isEmpty() && blank(t.front()))
        t.remove(0, 1);
    qsizetype i = (!t.isEmpty() && (t[0] == u'+' || t[0] == u'-')) ? 1 : 0;
    if (i == t.size())
        return std::nullopt;
    for (; i < t.size(); ++i) {
        if (t[i] < u'0' || t[i] > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const int v = t.toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString address = fuzzText(data, size);
    QString host = QStringLiteral("unset");
    QString path = QStringLiteral("unset");
    int port = -12345;
    SplitUrl(address, host, path, port);

    const bool hasScheme = address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
    const QString rest = hasScheme ? address.mid(7) : address;
    const QString show = fuzzShow(address) + QStringLiteral(" -> host ") + fuzzShow(host) +
                         QStringLiteral(" path ") + fuzzShow(path) +
                         QStringLiteral(" port %1").arg(port);

    FUZZ_CHECK(!host.contains(u'/') && !host.contains(u':'), show);
    FUZZ_CHECK(path.startsWith(u'/'), show);
    const qsizetype slash = rest.indexOf(u'/');
    const QString authority = slash >= 0 ? rest.left(slash) : rest;
    FUZZ_CHECK(path == (slash >= 0 ? rest.mid(slash) : QStringLiteral("/")), show);
    FUZZ_CHECK(authority.startsWith(host), show);
    const QString afterHost = authority.mid(host.size());
    if (afterHost.isEmpty()) {
        FUZZ_CHECK(port == 80, show);
    } else {
        FUZZ_CHECK(afterHost.startsWith(u':'), show);
        const std::optional<int> number = plainPort(afterHost.mid(1));
        if (number)
            FUZZ_CHECK(port == *number, show);
        // Anything the service's reading of a number does not take is the default port.
        FUZZ_CHECK(port == 80 || number, show);
    }

    const UmsPlatform::HttpRequest r = HttpPostRequest(address, QByteArrayLiteral("content=x"));
    FUZZ_CHECK(r.host == host.toUtf8() && r.path == path.toUtf8() && r.port == port, show);
    FUZZ_CHECK(r.tls == (port == 443), show);
    FUZZ_CHECK(r.body == "content=x", show);
    return 0;
}
