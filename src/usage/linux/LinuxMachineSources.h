#pragma once

#include "UnMachineCode.h"

#include <QVector>

// Linux stand-ins for the identity sources. Every one reads below a root folder so that tests
// can point it at a tree of real files; on a live machine the root is "/".

// CPUID leaves 0 and 1 of every online processor, read once (the thread is pinned to each in
// turn so the per-processor words, the APIC id in particular, are that processor's own).
class TLinuxCpuIdSource : public ICpuIdSource {
public:
    TLinuxCpuIdSource();
    int LogicalProcessorCount() const override;
    std::optional<TCpuIdRegs> Leaf(int Processor, quint32 LeafNo) const override;

private:
    struct Reading {
        std::optional<TCpuIdRegs> Leaf0;
        std::optional<TCpuIdRegs> Leaf1;
    };
    QVector<Reading> m_readings;
};

// Whole disks under sys/block that sit on a device (no loop, zram, dm, optical), in natural
// name order, at most 16; read once.
class TSysfsDiskSerialSource : public IDiskSerialSource {
public:
    explicit TSysfsDiskSerialSource(const QString &Root);
    QStringList Serials() const override;

private:
    QStringList m_serials;
};

// Adapters under sys/class/net in interface-index order, without loopback and virtual devices.
class TSysfsAdapterSource : public IAdapterSource {
public:
    explicit TSysfsAdapterSource(const QString &Root);
    QList<QByteArray> Addresses() const override;

private:
    QString m_root;
};

// The firmware tables the kernel exports under sys/class/dmi/id. A product UUID that is not there
// or not readable is no failure: an id of this application derived from etc/machine-id takes its
// place (empty without a valid machine-id); the machine-id itself is never given out.
class TDmiFirmwareSource : public IFirmwareSource {
public:
    explicit TDmiFirmwareSource(const QString &Root);
    void Connect() override;
    std::optional<QList<std::optional<QString>>> QueryFirst(const QString &QueryText,
                                                            const QStringList &Properties) override;

private:
    QString m_root;
};

// proc/sys/kernel/ostype and osrelease.
class TLinuxOSVersionSource : public IOSVersionSource {
public:
    explicit TLinuxOSVersionSource(const QString &Root);
    TOSVersionFacts Facts() const override;

private:
    QString m_root;
};

// Host name from proc/sys/kernel/hostname; user name of the effective user from the system's
// user database.
class TLinuxHostNameSource : public IHostNameSource {
public:
    explicit TLinuxHostNameSource(const QString &Root);
    std::optional<QString> ComputerName() const override;
    std::optional<QString> UserName() const override;

private:
    QString m_root;
};
