/*
 * Formats adapter hardware addresses as upper-case, dash-separated hex and joins them with commas,
 * from the current machine sources or a given adapter source.
 */
#include "UnNetCardMac.h"

#include "UnMachineCode.h"

QString FormatMacAddress(const quint8 *Bytes, int Count)
{
    QString s;
    for (int i = 0; i < Count; ++i) {
        s += QStringLiteral("%1-").arg(uint(Bytes[i]), 2, 16, QLatin1Char('0')).toUpper();
    }
    // Drops the trailing '-': {0x0A, 0x1B} gives "0A-1B".
    s.chop(1);
    return s;
}

QString MacAddressesFrom(const IAdapterSource &Adapters)
{
    QStringList parts;
    for (const auto &a : Adapters.Addresses()) {
        parts << FormatMacAddress(a);
    }
    return JoinSerials(parts, QLatin1Char(','));
}

QString GetMacAddresses()
{
    const auto src = MachineSources().Adapters;
    if (!src) {
        throw TIdentityError("no adapter source");
    }
    return MacAddressesFrom(*src);
}
