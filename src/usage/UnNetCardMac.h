#pragma once

#include <QByteArray>
#include <QString>

class IAdapterSource;

// The hardware addresses of the machine's network adapters, joined by "," (no blank); throws
// TIdentityError when there is no adapter or the list cannot be read.
QString GetMacAddresses();
// The same over a given adapter list.
QString MacAddressesFrom(const IAdapterSource &Adapters);

// One adapter's address: upper-case hex pairs joined by "-"; a count of 0 gives "".
QString FormatMacAddress(const quint8 *Bytes, int Count);
inline QString FormatMacAddress(const QByteArray &Bytes)
{
    return FormatMacAddress(reinterpret_cast<const quint8 *>(Bytes.constData()), int(Bytes.size()));
}
