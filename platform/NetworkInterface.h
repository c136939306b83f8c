#pragma once

#include <QList>
#include <QString>

// One of the machine's network interfaces, as the program sees it: a name and
// the IPv4 address text of its first IPv4 address ("0.0.0.0" when it has none).
class NetworkInterface
{
public:
    NetworkInterface() = default;
    NetworkInterface(const QString &name, const QString &ipAddress)
        : mName(name), mIPAddress(ipAddress), mValid(true) {}

    QString Name() const { return mName; }
    QString IPAddress() const { return mIPAddress; }
    // False for "no interface".
    bool IsValid() const { return mValid; }

    bool operator==(const NetworkInterface &other) const
    {
        return mValid == other.mValid && mName == other.mName && mIPAddress == other.mIPAddress;
    }

    // The machine's interfaces, in the order the system reports them.
    static QList<NetworkInterface> Interfaces();
    // The interface with index 0, or an invalid one when the machine has none.
    static NetworkInterface First();

private:
    QString mName;
    QString mIPAddress;
    bool mValid = false;
};
