/*
 * Builds NetworkInterface values from Qt's interface list, pairing each name with the text of its
 * first IPv4 address.
 */
#include "platform/NetworkInterface.h"

#include <QNetworkInterface>

QList<NetworkInterface> NetworkInterface::Interfaces()
{
    QList<NetworkInterface> result;
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : all) {
        // Kept when the interface has only IPv6 addresses or none.
        QString address = QStringLiteral("0.0.0.0");
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                address = entry.ip().toString();
                break;
            }
        }
        result.append(NetworkInterface(iface.name(), address));
    }
    return result;
}

NetworkInterface NetworkInterface::First()
{
    const auto all = Interfaces();
    // An empty list yields the default value, whose IsValid is false.
    return all.isEmpty() ? NetworkInterface() : all.first();
}
