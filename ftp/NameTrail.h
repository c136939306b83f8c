#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <vector>

namespace FTP {

// The names of a client path walked on the host from the root, one name at
// a time, as the host resolves the path made of the root's path and those
// names (every link on the way followed). The folder reached so far is held
// open, so each name costs a look or two relative to it: a walk costs as
// many steps as it has names, not as many as the names of every prefix of
// the path together, which at thousands of levels is what kept the one
// thread of every session busy for a second a command.
//
// Nothing of it outlives the command that walks it: another session may
// rename folders and links before the next one.
class NameTrail
{
public:
    // Starts at the root, whose path is clean and absolute.
    explicit NameTrail(const QString &rootPath);
    ~NameTrail();
    NameTrail(const NameTrail &) = delete;
    NameTrail &operator=(const NameTrail &) = delete;

    enum class Step {
        Entered,  // the name is now the last one, whether or not it exists
        Refused,  // not a plain name, or one the host's names cannot hold
        LinkLoop, // the name is a link in a chain too long to follow (a loop)
    };
    // Appends a name (bytes as the client sent them, the host's own).
    Step Enter(const QByteArray &name);
    // Appends names in order, as Enter each; the first step that is not
    // Entered ends it. Folders without a link among them cost one call.
    Step EnterAll(const QByteArrayList &names);
    // Drops the last name; false when there is none.
    bool Leave();
    // Whether the item the names lead to exists, as the host finds it by
    // its path.
    bool Exists();

    qsizetype Depth() const { return static_cast<qsizetype>(mLevels.size()); }
    const QByteArrayList &Names() const { return mNames; }
    // The root's path and the names, with no link resolved.
    QString Path() const { return mPath; }

private:
    struct Level {
        // The descriptor of the item before this name, kept where it cannot
        // be found again from this name's own (its ".." is the host's parent
        // only when the name is a folder and no link); -1 otherwise.
        int kept = -1;
        // Dropped to bound the descriptors one walk holds: found again from
        // the root when needed.
        bool dropped = false;
        qsizetype pathSize = 0;
        qsizetype bytes = 0;
    };
    int Current();
    void SetCurrent(int fd);
    int Reopen() const;
    void BoundKept();

    static constexpr int kUnknown = -2;
    // At most this many descriptors are held at once besides the current one.
    static constexpr qsizetype kMaxKept = 32;
    QString mRootPath;
    QString mPath;
    qsizetype mBytes = 0;
    QByteArrayList mNames;
    std::vector<Level> mLevels;
    std::vector<qsizetype> mKeptLevels;
    // The item the names lead to, followed (O_PATH); -1 when it does not
    // exist; kUnknown until found again after a dropped level.
    int mCurrent = -1;
};

// The host's file names are text here: bytes that are not UTF-8 would be
// turned into other bytes on the way to the disk, and two different names
// would reach one item.
bool HostHoldsName(const QByteArray &name);

} // namespace FTP
