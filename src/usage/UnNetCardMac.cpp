#include "UnNetCardMac.h"

#include "UnMachineCode.h"

QString FormatMacAddress(const quint8 *Bytes, int Count)
{
    QString s;
    for (int i = 0; i < Count; ++i) {
        s += QStringLiteral("%1-").arg(uint(Bytes[i]), 2, 16, QLatin1Char('0')).toUpper();
    }
    s.chop(1);
    return s;
}

QString GetMacAddresses()
{
    const auto src = MachineSources().Adapters;
    if (!src) {
        throw TIdentityError("no adapter source");
    }
    QStringList parts;
    for (const auto &a : src->Addresses()) {
        parts << FormatMacAddress(a);
    }
    return JoinSerials(parts, QLatin1Char(','));
}
