#pragma once

#include "ftp/Connection.h"
#include "ftp/WriteClaim.h"

#include <QByteArray>
#include <QFileInfo>
#include <QPointer>
#include <functional>
#include <memory>

class QFile;
class QTimer;

namespace FTP {

class FolderListing;
struct ItemFacts;

// One FTP session on one control connection. The owner (the console, or the
// test host) creates it for its listening socket's pool, sets Banner,
// AllowWrite, TimeOutPeriod and the network interface, and attaches its
// handlers; from then on the session is driven by socket events and timers.
//
// The class is split across files by concern: Server.cpp (greeting, framing,
// dispatch, replies), ServerLogin.cpp (USER, PASS, FEAT, OPTS, SITE, idle
// time-out, login limit), ServerPaths.cpp (root and working folder, path resolution, CWD,
// CDUP, PWD), ServerFiles.cpp (DELE, MKD, RMD, RNFR, RNTO, MDTM, SIZE),
// ServerListings.cpp (LIST, NLST, MLSD, MLST, STAT), FileListing.cpp (the
// listing texts, made by FolderListing), ServerDataSetup.cpp (PASV, PORT, REST, TYPE), ServerTransfers.cpp (RETR,
// STOR, APPE, STOU).
class Server : public Connection
{
    Q_OBJECT
public:
    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    bool AllowWrite = false;
    // The greeting's text, unless the owner gives another.
    static constexpr char kDefaultBanner[] = "Welcome to Tevrin!";
    QByteArray Banner = kDefaultBanner;
    // Set by OPTS UTF8; names and lines are bytes either way, so nothing
    // here reads it.
    bool UTFMode = false;

    // The session root; while none is set, the folder holding the executable.
    QFileInfo RootDirectory();
    void SetRootDirectory(const QFileInfo &folder);
    // The idle limit in milliseconds; setting a value above 0 starts the idle
    // timer at once, 0 or less means none.
    qint64 TimeOutPeriod() const { return mTimeOutPeriod; }
    void SetTimeOutPeriod(qint64 milliseconds);
    // The working folder as a client path.
    QByteArray WorkingDirectory();
    void SetWorkingDirectory(const QByteArray &path);

    // Logs "Now listening on port N"; see Connection::Listen.
    bool Listen() override;
    // Also drops a command that waits for its data connection.
    void Close() override;

    // Events for the owner; the raising session comes first. An event
    // without a handler counts as answered false.
    std::function<void(Server *)> Connected;
    std::function<bool(Server *, const QByteArray &name, bool value)> OPTS;
    std::function<bool(Server *, const QByteArray &argument, qint64 &code, QByteArray &text)> SITE;
    std::function<bool(Server *, qint64 sent, qint64 left)> TransferProgress;
    std::function<bool(Server *, const QByteArray &user, const QByteArray &password)> UserLogon;

    // A command line longer than this without CR LF is refused.
    static constexpr int kMaxLineLength = 8192;
    // A client that has not logged in this many milliseconds after its
    // greeting is closed, idle or not, so that clients without an account
    // cannot hold the sessions for ever; 0 or less: no limit.
    qint64 LoginTimeLimit = 60000;

protected:
    void Event_Connected() override;
    void Event_DataAvailable() override;
    void Event_Disconnected() override;
    void Event_TransferComplete(bool flag) override;
    bool Event_TransferProgress(qint64 sent, qint64 left) override;
    void Event_DataConnected() override;
    void Event_DataClosed() override;
    void Event_DataEnded() override;
    void Event_FileTransmitFailed(qint64 error, const QByteArray &reason) override;

    // Sends one reply line and logs it; an empty text gives the code's
    // default text. False when the session closed meanwhile (the client was
    // found gone): the handler then stops, with nothing more to start.
    bool DoResponse(qint64 code, const QByteArray &text = QByteArray());
    // The lines before the last one of a multi-line reply, sent with it in
    // one write; only the last line is logged.
    void DoMultilineResponse(const QByteArray &lines, qint64 code, const QByteArray &text = QByteArray());
    // The listing text of one item, by the verb that asks for it.
    virtual QByteArray FileListing(const QFileInfo &item, const QByteArray &verb);
    // The same listing, to be made a piece at a time.
    virtual std::unique_ptr<FolderListing> OpenListing(const QFileInfo &item, const QByteArray &verb);
    // Resolves a client path inside the root; an empty QFileInfo is nothing.
    virtual QFileInfo FindFile(const QByteArray &path, bool allowMissing);
    // The item's path below the root, without a leading "/".
    virtual QByteArray FindPath(const QFileInfo &item);

    // The running transfer's open file; closed when the transfer ends.
    std::unique_ptr<QFile> DataBuffer;

private:
    // The 503 of a data command that has no data connection to use.
    static constexpr char kNoDataConnection[] =
        "You must use PASV or PORT to open the data connection before using this command.";

    void ParseVerb(const QByteArray &line);
    void Dispatch(const QByteArray &token, const QByteArray &argument);

    void DoVerb_CDUP(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_CWD(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_DELE(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_FEAT(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_LIST(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_MDTM(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_MKD(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_MLST(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_OPTS(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_PASS(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_PASV(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_PORT(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_PWD(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_REST(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_RETR(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_RMD(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_RNF(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_RNTO(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_SITE(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_SIZE(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_STAT(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_STOR(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_TYPE(const QByteArray &verb, const QByteArray &argument);
    void DoVerb_USER(const QByteArray &verb, const QByteArray &argument);

    void InactivityHandler(QTimer *timer);
    void RETRHandler(QTimer *timer);
    void STORHandler(QTimer *timer);

    // --- framing ---
    // Command lines one session handles before the others get their turn.
    static constexpr int kLinesPerTurn = 1;
    bool mReadQueued = false;
    void ReadCommands();
    // Books a turn of the event loop to read the next command line.
    void QueueRead();
    bool mDiscardingLongLine = false;
    // No command line is read while more reply bytes than this wait to be
    // sent (a client that never reads its replies); reading goes on as they
    // drain.
    static constexpr qint64 kMaxUnsentReplies = 64 * 1024;
    bool mHeldByReplies = false;
    bool Event_SendProgress(qint64 sent, qint64 left) override;
    // The client has ended its data in order (a script that sent every
    // command and shut down its sending side) and still reads: every
    // complete line it sent is answered in its turn, what it started runs to
    // its final reply, and then the session closes.
    bool mClientEnded = false;
    void CloseIfClientDone();
    // Why no command line is read now, in one place: a command waiting for
    // its data connection, a transfer or data listing from its acceptance to
    // its final reply, or the pause after a refused password. The lines
    // behind stay unread, in order, so that replies come in the order of the
    // commands; the turn after the hold ends reads them.
    bool Held() const;
    // A transfer or a command waiting for its data connection holds the
    // lines behind it; ABOR alone is answered at once, since a client that
    // sends it has stopped reading the data connection.
    bool HeldByTransfer() const;
    static bool IsAbortLine(const QByteArray &line);
    // The pause after a refused password. A client that leaves during it
    // keeps its place in the pool until it is over: reconnecting is no way
    // around the pause.
    bool mRefusalPause = false;
    bool mCloseAfterPause = false;
    void EndRefusalPause();
    // Runs one verb handler under the guard that answers a failure with 500.
    void Guarded(const std::function<void()> &work);

    // --- data connection set-up ---
public:
    using VerbHandler = void (Server::*)(const QByteArray &, const QByteArray &);
    // How long a data command waits for its data connection, in milliseconds.
    qint64 DataWaitPeriod = 30000;
protected:
    // A data command that arrives while the data connection is still being
    // made (listening after PASV, connecting after PORT) waits for it: the
    // command is put aside, no further command line is read, and the command
    // runs again once the connection is made, or is answered 425 after
    // DataWaitPeriod or when the connection fails. True when the command was put aside;
    // false when there is no data connection on its way (the caller answers
    // 503).
    bool WaitForDataConnection(VerbHandler handler, const QByteArray &verb, const QByteArray &argument);
private:
    void FinishDataWait(bool connected);
    VerbHandler mPendingHandler = nullptr;
    QByteArray mPendingVerb;
    QByteArray mPendingArgument;
    QTimer *mDataWaitTimer = nullptr;
    // The offset of the last accepted REST, until the next transfer command
    // takes it (TakeRestartPos).
    qint64 RestartPos = -1;
    // The offset the current transfer command took as it started; -1 for
    // none. It stays with the command while it waits for its data connection.
    qint64 mCommandRestart = -1;
    void TakeRestartPos(const QByteArray &verb);

    // --- login and idle time-out ---
    QTimer *InactivityTimer = nullptr;
    qint64 mTimeOutPeriod = 600000;
    // How far the data connection had moved its bytes when the idle period
    // last started; -1 without a data connection.
    qint64 mIdleDataMark = -1;
    qint64 DataMovedMark() const;
    void RestartIdlePeriod();
    QTimer *mLoginTimer = nullptr;
    void StartLoginLimit();
    void LoginTimeUp();

    // --- paths ---
    QFileInfo mRootDirectory;
    // The working folder as the client path the client walked: "/" or the
    // names below the root, each after "/" ("/pub/a"); empty while none is
    // set. A link keeps its own name here, so the client never sees where it
    // leads on the host.
    QByteArray mWorkingDirectory;
    // FindFile's walk, for a path relative to the given folder (a client
    // path as walked, such as the working folder); also gives the client
    // path of the item it reaches, and tells when nothing was reached
    // because a chain of links on the way was too long (a loop).
    QFileInfo Resolve(const QByteArray &folder, const QByteArray &path, bool allowMissing, QByteArray *clientPath,
                      bool *linkLoop = nullptr);
    // True when a name in the client path is one the host's file names
    // cannot hold byte for byte; such a name is refused rather than taken
    // for another one.
    static bool HoldsForeignName(const QByteArray &path);
    // The host place a command that changes the disk acts on for an item
    // FindFile gave: its real folder (links resolved) and its name. With
    // throughLink a final link is followed to the place it leads, as writing
    // a file through it does; without, the link itself is the place. Nothing
    // when that place is the root itself or lies outside it, or when a link
    // on the way breaks the link rules.
    QFileInfo ChangeablePlace(const QFileInfo &item, bool throughLink);

    // --- file commands ---
    // The rename source as the client path RNFR walked ("/" and the names
    // below the root); empty when no rename is pending. Only the path is
    // kept: another session may rename a folder or a link on it before
    // RNTO, which finds and checks the item again.
    QByteArray RNF;
    QFileInfo RNT;
    // True when the client path (there or not) names a place no command may
    // change, as ChangeablePlace judges it.
    // A loop of links on the way counts as such a place.
    bool PlaceRefused(const QByteArray &path);
    // True when the client path leads nothing because a chain of links on
    // its way is too long (a loop): a link that leads nowhere.
    bool ThroughLinkLoop(const QByteArray &path);
    // Whether a place ChangeablePlace gave for the client path is a folder.
    bool IsFolderPlace(const QFileInfo &place, const QByteArray &path);
    // The existing item a non-empty argument names; nothing for an empty one.
    QFileInfo NamedItem(const QByteArray &argument);
    // The item a path names from a folder (a client path as walked) for a
    // command that acts on the name itself (DELE, RMD, RNFR, RNTO's source):
    // a link counts even where it leads nowhere. walked gets the item's
    // client path.
    QFileInfo NamedEntry(const QByteArray &folder, const QByteArray &path, QByteArray *walked = nullptr);

    // --- listings ---
    // The item's name as the host's bytes.
    static QByteArray NameOf(const QFileInfo &item);
    // True for the root folder itself, by whatever path it was reached.
    bool IsRoot(const QFileInfo &item);
    // The name a reply gives an item: its name, and "/" for the root.
    QByteArray ClientNameOf(const QFileInfo &item);
    // The facts of one item, as STAT shows them; throws IOException when
    // they cannot be read.
    static ItemFacts FactsOf(const QFileInfo &item);
    // The item LIST, NLST, MLSD and MLST describe for their argument;
    // nothing when the argument names none. With takesOptions, options
    // before the path are skipped; named gets the path as the client sent
    // it, empty for none.
    QFileInfo ListedFolder(const QByteArray &argument, bool takesOptions, QByteArray *named = nullptr);
    // The facts machine listings carry (FolderListing::MachineFact bits):
    // all of them until OPTS MLST chooses.
    unsigned mMachineFacts = ~0u;
    void ChooseMachineFacts(const QByteArray &list);
    // A listing on the data connection goes out as it is made: a piece at a
    // time, each as the data socket has taken the ones before, so that a
    // session holds the folder's names and a bounded queue rather than the
    // whole text. While it runs it counts as the session's transfer, and
    // later command lines wait, so that replies keep their order.
    std::unique_ptr<FolderListing> mListing;
    void SendListing();
    void EndListing();
    // The listing's data connection ended before the listing did.
    void ListingDataClosed();

    // --- transfers ---
    QTimer *RETRTimer = nullptr;
    QTimer *STORTimer = nullptr;
    // One download, upload or data listing at a time; from its 125 or 150
    // reply to its final one.
    enum class Transfer { None, Download, Upload, Listing };
    Transfer mTransfer = Transfer::None;
    // The data connection the transfer runs on: when the session's data
    // socket is no longer this one and connected, the transfer has failed.
    QPointer<TcpSocket> mTransferSocket;
    bool mDownloadRead = false;
    bool mFillingData = false;
    // A download is first handed to the system to copy from the file to the
    // data connection; where it cannot, the session sends it piece by piece.
    enum class KernelCopy { Untried, Running, Ended };
    KernelCopy mKernelCopy = KernelCopy::Untried;
    QByteArray mUploadBuffer;
    // The file an upload writes, claimed against other sessions' uploads.
    WriteClaim mWriteClaim;
    // Held by a data command from the moment its data connection is there:
    // when the command ends without a transfer under way (refused, or
    // failed), the data connection ends with it, so that it serves one
    // command only.
    class DataConnectionUse
    {
    public:
        explicit DataConnectionUse(Server *server) : mServer(server) {}
        ~DataConnectionUse();
        DataConnectionUse(const DataConnectionUse &) = delete;
        DataConnectionUse &operator=(const DataConnectionUse &) = delete;
    private:
        Server *mServer;
    };
    void Event_DataReceived() override;
    bool RefuseWhileTransferring();
    QFileInfo UploadPlace(const QByteArray &name);
    bool RefusedAsFile(const QFileInfo &item);
    std::unique_ptr<QFile> OpenForSTOR(const QByteArray &argument);
    std::unique_ptr<QFile> OpenForAPPE(const QByteArray &argument, qint64 restart);
    std::unique_ptr<QFile> OpenForSTOU(QByteArray &name);
    void StartTransfer(Transfer kind, std::unique_ptr<QFile> file);
    bool UploadDataEnded() const;
    bool DownloadHandedOver() const;
    bool TransferConnectionLost();
    void FillDataQueue();
    bool WriteUpload();
    void FinishUpload();
    // The transfer's data connection ended by itself or was given up.
    void TransferDataClosed();
    // Stops the timers, closes the file and ends the claim on it. A completed
    // transfer closes its data connection in order; any other gives it up
    // with what it still had queued. Replies are the caller's.
    void EndTransfer(bool completed = false);
};

} // namespace FTP
