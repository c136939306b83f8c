#include "ftp/Server.h"

#include "ftp/HostErrors.h"
#include "ftp/Module.h"
#include "ftp/ServerHelpers.h"

#include <QFile>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace FTP {

// Downloads and uploads: RETR, STOR, APPE and STOU.
//
// A transfer runs from its 150 reply to exactly one final reply: 226 when it
// is done, 426 when its data connection failed, 550 or 451 with the system's
// reason when the file could not be read or written (550 for a failure that
// lasts, see Lasting); none when the session closed meanwhile. A transfer that
// fails or is given up (by the client's reset, a PORT or PASV that replaces its
// data connection, the session closing) drops what its data connection still
// had queued and closes its file at once. A session's memory does not grow
// with the file: a download is copied by the system from the file to the data
// connection where it can (the bytes never pass through the session), else it
// keeps at most kDownloadQueueLimit bytes waiting on the data socket and
// hands it the next piece as it drains; an upload is written to the file as it arrives.
// Nothing waits for a timer: a download starts sending in the turn of its 150
// reply, and an upload is finished as soon as the client has ended its data
// in order. The two timers are only a backstop that notices a data connection
// or a session that went away without a word.

namespace {
constexpr int kTimerPeriodMs = 200;
constexpr qint64 kPieceSize = 256 * 1024;
constexpr qint64 kDownloadQueueLimit = 4 * 1024 * 1024;
// An upload moves what arrived into the file through a buffer of this size,
// kept by the session from its first upload on.
constexpr qint64 kUploadPieceSize = 1024 * 1024;
// STOU tries the next counter value when a name is taken, this many times.
constexpr int kUniqueNameAttempts = 100;

QByteArray ErrorOf(const QFile &file)
{
    return file.errorString().toUtf8();
}

// A write the system takes only in part (a disk that fills up, or a file
// that reaches the size limit, takes what still fits) reports no error;
// writing the rest then fails with the system's reason, which the reply
// carries. 0 when all was written, else the system's error number.
int WriteAll(QFile &file, const char *data, qint64 size)
{
    qint64 written = 0;
    while (written < size) {
        const ssize_t n = ::write(file.handle(), data + written, static_cast<size_t>(size - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += n;
    }
    return 0;
}

QByteArray MicrosecondCounterText(qint64 offset)
{
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    return QByteArray::number(static_cast<qint64>(now) + offset);
}
} // namespace

// A second transfer command would take over the one data connection and the
// open file of the first; the running transfer goes on undisturbed instead.
bool Server::RefuseWhileTransferring()
{
    if (mTransfer == Transfer::None)
        return false;
    DoResponse(450);
    return true;
}

Server::DataConnectionUse::~DataConnectionUse()
{
    if (mServer->mTransfer == Transfer::None)
        mServer->CloseData();
}

// A REST offset belongs to the one transfer command that follows it, whatever
// becomes of that command: refused, answered 425 because its data connection
// never came, failed on its file, or STOU, which has no use for it. It is
// taken here, as the command starts, and nowhere else: an offset left armed
// by a command that failed would make a later plain RETR skip the start of
// the file, or a later plain APPE write into the middle of one, both
// reported as complete. Commands that only prepare a transfer (PASV, PORT,
// TYPE, SIZE, ...) and listings leave it for the transfer to come.
void Server::TakeRestartPos(const QByteArray &verb)
{
    if (!SameVerb(verb, "RETR") && !SameVerb(verb, "STOR") && !SameVerb(verb, "APPE") && !SameVerb(verb, "STOU"))
        return;
    mCommandRestart = RestartPos;
    RestartPos = -1;
}

void Server::DoVerb_RETR(const QByteArray &verb, const QByteArray &argument)
{
    if (RefuseWhileTransferring())
        return;
    if (!IsDataConnected()) {
        if (WaitForDataConnection(&Server::DoVerb_RETR, verb, argument))
            return;
        DoResponse(503, kNoDataConnection);
        return;
    }
    const DataConnectionUse use(this);
    const qint64 restart = mCommandRestart;
    const QFileInfo item = FindFile(argument, false);
    if (RefusedAsFile(item))
        return;
    // Opening a named pipe or a device would wait for a writer and stop the
    // whole server meanwhile.
    if (!item.isFile()) {
        DoResponse(550, "Error opening file: Not a regular file");
        return;
    }
    // A file that stats as regular yet whose read would block (a kernel
    // interface such as /proc/kmsg behind an operator's link) then fails its
    // read at once, with the system's reason, instead of stopping every
    // session.
    auto file = std::make_unique<QFile>(item.absoluteFilePath());
    if (const int error = OpenHostFile(*file, O_RDONLY)) {
        DoResponse(RefusalCode(error, 451), "Error opening file: " + HostReason(error));
        return;
    }
    // A client resuming a download asks for the rest of the file from the
    // length of its partial copy; past the end there is no rest to send.
    if (restart > file->size()) {
        DoResponse(554);
        return;
    }
    if (restart > 0 && !file->seek(restart)) {
        DoResponse(451, "Error opening file: " + ErrorOf(*file));
        return;
    }
    if (!DoResponse(150))
        return;
    StartTransfer(Transfer::Download, std::move(file));
    // The first pieces go out right behind the 150, in this turn.
    FillDataQueue();
}

void Server::DoVerb_STOR(const QByteArray &verb, const QByteArray &argument)
{
    if (!AllowWrite) {
        DoResponse(550, "Permission denied.");
        return;
    }
    if (RefuseWhileTransferring())
        return;
    const QByteArray kind = verb.trimmed();
    const bool unique = SameVerb(kind, "STOU");
    if (!IsDataConnected()) {
        if (WaitForDataConnection(&Server::DoVerb_STOR, verb, argument))
            return;
        DoResponse(503, kNoDataConnection);
        return;
    }
    const DataConnectionUse use(this);
    std::unique_ptr<QFile> file;
    QByteArray text;
    if (SameVerb(kind, "APPE"))
        file = OpenForAPPE(argument, mCommandRestart);
    else if (unique)
        file = OpenForSTOU(text);
    else
        file = OpenForSTOR(argument);
    if (!file)
        return;
    // Two uploads into one file at once would interleave the clients' bytes
    // or lose one of them: the second is refused before it starts.
    if (!mWriteClaim.Take(*file)) {
        DoResponse(450);
        return;
    }
    if (!DoResponse(150, text)) {
        mWriteClaim.Release();
        return;
    }
    TransferInProgress = true;
    StartTransfer(Transfer::Upload, std::move(file));
    // Bytes a client sent before the 150 reply belong to this upload too,
    // and so does an end of data that came with them.
    if (WriteUpload() && DataPeerEnded())
        Event_DataEnded();
}

// Uploads are written where ChangeablePlace says, through a link only when it
// leads to a place inside the root. Nothing, with the reply sent, when the
// name cannot be written there; this is asked before any file is opened. A
// loop of links on the way leads nowhere, as any link the link rules refuse:
// 550 "Permission denied.", which clients take as final (lftp retries a 550
// whose text says "Too many", as the host's own reason for a loop does). A
// name the server never makes (one holding a backslash, or ".." above the
// root) is refused as a name, as DELE and CWD refuse a name that leads
// nowhere: a 500 would tell the client the server failed, and lftp's mirror
// stops at it as a fatal error.
QFileInfo Server::UploadPlace(const QByteArray &name)
{
    if (HoldsForeignName(name)) {
        DoResponse(553);
        return QFileInfo();
    }
    const QFileInfo named = FindFile(name, true);
    if (IsNothing(named)) {
        if (ThroughLinkLoop(name))
            DoResponse(550, "Permission denied.");
        else
            DoResponse(553, "Name not recognized.");
        return QFileInfo();
    }
    const QFileInfo item = ChangeablePlace(named, true);
    if (IsNothing(item))
        DoResponse(550, "Permission denied.");
    return item;
}

// STOR never overwrites: an existing name is refused, and the file is created
// exclusively so that nothing that appears meanwhile is overwritten either.
std::unique_ptr<QFile> Server::OpenForSTOR(const QByteArray &argument)
{
    const QByteArray prefix = "Error creating file: ";
    const QFileInfo item = UploadPlace(argument);
    if (IsNothing(item))
        return nullptr;
    // 553, not 4xx: the name stays taken until the client removes it, and a
    // client told to try later would send the same STOR again and again.
    if (item.exists()) {
        DoResponse(553, "Filename taken.");
        return nullptr;
    }
    auto file = std::make_unique<QFile>(item.absoluteFilePath());
    if (const int error = OpenHostFile(*file, O_WRONLY | O_CREAT | O_EXCL)) {
        DoResponse(RefusalCode(error, 451), prefix + HostReason(error));
        return nullptr;
    }
    return file;
}

// APPE creates a missing file; an existing one is written from the REST
// offset (not shortened), or from its end when no REST came before.
std::unique_ptr<QFile> Server::OpenForAPPE(const QByteArray &argument, qint64 restart)
{
    const QByteArray prefix = "Error opening file: ";
    const QFileInfo item = UploadPlace(argument);
    if (IsNothing(item))
        return nullptr;
    const bool existed = item.exists();
    // Writing into a named pipe nobody reads would block the whole server.
    if (existed && !item.isFile()) {
        DoResponse(550, "Error opening file: Not a regular file");
        return nullptr;
    }
    auto file = std::make_unique<QFile>(item.absoluteFilePath());
    if (const int error = OpenHostFile(*file, O_RDWR | O_CREAT)) {
        DoResponse(RefusalCode(error, 451), prefix + HostReason(error));
        return nullptr;
    }
    if (!existed)
        return file;
    if (restart > file->size()) {
        DoResponse(554);
        return nullptr;
    }
    if (!file->seek(restart < 0 ? file->size() : restart)) {
        DoResponse(550, prefix + ErrorOf(*file));
        return nullptr;
    }
    return file;
}

// STOU names its file after the microsecond counter, in the working folder
// (inside the root, where the client can reach it), trying the next number
// when a name is taken.
std::unique_ptr<QFile> Server::OpenForSTOU(QByteArray &name)
{
    const QByteArray prefix = "Error creating temporary file: ";
    int error = 0;
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        name = MicrosecondCounterText(attempt);
        const QFileInfo item = UploadPlace(name);
        if (IsNothing(item))
            return nullptr;
        auto file = std::make_unique<QFile>(item.absoluteFilePath());
        error = OpenHostFile(*file, O_WRONLY | O_CREAT | O_EXCL);
        if (!error)
            return file;
        const QFileInfo now(item.absoluteFilePath());
        if (!now.exists() && !now.isSymLink())
            break;
    }
    DoResponse(RefusalCode(error, 451), prefix + HostReason(error));
    return nullptr;
}

void Server::StartTransfer(Transfer kind, std::unique_ptr<QFile> file)
{
    DataBuffer = std::move(file);
    mTransfer = kind;
    mTransferSocket = DataSocket();
    mDownloadRead = false;
    mKernelCopy = KernelCopy::Untried;
    // An upload takes what arrives straight from the data socket.
    if (kind == Transfer::Upload)
        SetDataReadDirectly(true);
    QTimer *&timer = kind == Transfer::Download ? RETRTimer : STORTimer;
    if (!timer) {
        timer = new QTimer(this);
        timer->setInterval(kTimerPeriodMs);
        const auto action = kind == Transfer::Download ? &Server::RETRHandler : &Server::STORHandler;
        QTimer *fired = timer;
        connect(fired, &QTimer::timeout, this, [this, action, fired] { (this->*action)(fired); });
    }
    timer->start();
}

void Server::EndTransfer(bool completed)
{
    // The system's copy reads the file by its descriptor: it stops before
    // the file is closed.
    if (mTransferSocket)
        mTransferSocket->StopSendingFile();
    mKernelCopy = KernelCopy::Untried;
    if (RETRTimer)
        RETRTimer->stop();
    if (STORTimer)
        STORTimer->stop();
    DataBuffer.reset();
    mWriteClaim.Release();
    if (mTransfer == Transfer::Upload) {
        TransferInProgress = false;
        SetDataReadDirectly(false);
    }
    if (mTransferSocket && mTransferSocket == DataSocket()) {
        if (completed)
            CloseData();
        else
            AbortData();
    }
    mTransfer = Transfer::None;
    mTransferSocket = nullptr;
    mDownloadRead = false;
    // The lines held behind the transfer are read in a turn of their own,
    // after its final reply, which follows in this turn.
    QueueRead();
}

// True when the transfer has just been ended because the session or the
// transfer's data connection went away. A closed session gets no reply; a
// failed, closed or replaced data connection gets 426.
bool Server::TransferConnectionLost()
{
    if (!IsConnected()) {
        EndTransfer();
        return true;
    }
    if (!mTransferSocket || mTransferSocket != DataSocket() || !IsDataConnected()) {
        EndTransfer();
        DoResponse(426);
        return true;
    }
    return false;
}

// The data socket's progress reports keep a download going; each firing only
// checks that the session and the data connection are still there.
void Server::RETRHandler(QTimer *)
{
    if (mTransfer != Transfer::Download || TransferConnectionLost())
        return;
    FillDataQueue();
}

// Has the system copy the file to the data connection; where it cannot, hands
// the data socket pieces of the file until kDownloadQueueLimit bytes wait on
// it. The download ends once the whole file was handed over and the socket's queue is
// empty: the data connection is closed (the system sends what it still
// holds, then the end of the data), and 226 answers the command.
void Server::FillDataQueue()
{
    if (mTransfer != Transfer::Download || mFillingData)
        return;
    if (mTransferSocket != DataSocket() || !IsDataConnected())
        return; // the data connection's end, or the timer, ends the transfer
    if (mKernelCopy == KernelCopy::Untried && !mDownloadRead && DataBytesToWrite() == 0)
        mKernelCopy = TransmitFile(DataBuffer.get()) ? KernelCopy::Running : KernelCopy::Ended;
    // Its completion or its failure goes on from here.
    if (mKernelCopy == KernelCopy::Running)
        return;
    mFillingData = true;
    while (!mDownloadRead && DataBytesToWrite() < kDownloadQueueLimit) {
        const QByteArray piece = DataBuffer->read(kPieceSize);
        if (!piece.isEmpty()) {
            TransmitData(piece);
            continue;
        }
        // A file that opened and then fails to read (the disk's I/O error,
        // a read that would block) may read another time: 4xx.
        if (DataBuffer->error() != QFileDevice::NoError) {
            const QByteArray message = ErrorOf(*DataBuffer);
            mFillingData = false;
            EndTransfer();
            DoResponse(451, "Error reading file: " + message);
            return;
        }
        mDownloadRead = true;
    }
    mFillingData = false;
    if (DownloadHandedOver()) {
        EndTransfer(true);
        DoResponse(226);
    }
}

// The client has ended an upload's data in order: the data connection took
// its end (TransferInProgress false), and what arrived is all there is.
bool Server::UploadDataEnded() const
{
    return mTransfer == Transfer::Upload && !TransferInProgress;
}

// The whole file has gone to the data connection: read to its end (by the
// system's copy or piece by piece), with nothing left queued.
bool Server::DownloadHandedOver() const
{
    return mTransfer == Transfer::Download && mDownloadRead && DataBytesToWrite() == 0;
}

// The client's orderly end of data finishes an upload at once
// (TransferDataClosed); each firing checks for an end that went unnoticed. A
// session that closed meanwhile keeps what arrived in the file and is not
// answered.
void Server::STORHandler(QTimer *)
{
    if (mTransfer != Transfer::Upload)
        return;
    if (!IsConnected()) {
        EndTransfer();
        return;
    }
    if (UploadDataEnded()) {
        FinishUpload();
        return;
    }
    TransferConnectionLost();
}

// Moves everything that has arrived into the file.
bool Server::WriteUpload()
{
    if (mUploadBuffer.isEmpty())
        mUploadBuffer = QByteArray(kUploadPieceSize, Qt::Uninitialized);
    char *const buffer = mUploadBuffer.data();
    qint64 n = 0;
    int error = 0;
    while ((n = ReadData(buffer, kUploadPieceSize)) > 0) {
        error = WriteAll(*DataBuffer, buffer, n);
        if (error)
            break;
    }
    if (!error)
        return true;
    // The file keeps what was written, as after any other failed upload.
    EndTransfer();
    DoResponse(RefusalCode(error, 451), "Error writing file: " + HostReason(error));
    return false;
}

// The last bytes are written and the file closed before 226 reports the
// upload complete; a failure to do so is reported instead.
void Server::FinishUpload()
{
    if (!WriteUpload())
        return;
    DataBuffer->close();
    // Closing fails only where the disk failed or filled up, which may pass:
    // 4xx.
    if (DataBuffer->error() != QFileDevice::NoError) {
        const QByteArray message = ErrorOf(*DataBuffer);
        EndTransfer();
        DoResponse(451, "Error writing file: " + message);
        return;
    }
    EndTransfer(true);
    DoResponse(226, "Upload complete");
}

// An upload whose client ended the data in order is complete; any other end
// of the transfer's data connection (a reset, a failure, a PORT or PASV that
// replaced it) fails the transfer, and an upload's file keeps what arrived.
void Server::TransferDataClosed()
{
    if (mTransfer == Transfer::None || mTransferSocket != DataSocket())
        return;
    if (!IsConnected()) {
        EndTransfer();
        return;
    }
    if (UploadDataEnded()) {
        FinishUpload();
        return;
    }
    EndTransfer();
    DoResponse(426);
}

// The client's orderly end of data on the data connection ends an upload and
// nothing else: a download or listing goes on to its end, and a connection
// that no transfer uses stays for the next one.
void Server::Event_DataEnded()
{
    if (mTransfer != Transfer::Upload || mTransferSocket != DataSocket())
        return;
    TransferInProgress = false;
    if (!IsConnected()) {
        EndTransfer();
        return;
    }
    FinishUpload();
}

// Data arriving for an upload is written at once and, like the progress of a
// download, keeps the session from being taken for idle.
void Server::Event_DataReceived()
{
    if (mTransfer != Transfer::Upload)
        return;
    RestartIdlePeriod();
    WriteUpload();
}

// The data socket reports an empty queue between the pieces of a download
// too; that is the moment to hand it the next ones, and a transfer answers
// for itself when it ends. Otherwise something queued on the data connection
// was sent in full.
void Server::Event_TransferComplete(bool)
{
    if (mTransfer == Transfer::Download) {
        // Nothing else is written while the system copies the file: this is
        // the end of the file handed over.
        if (mKernelCopy == KernelCopy::Running) {
            mKernelCopy = KernelCopy::Ended;
            mDownloadRead = true;
        }
        FillDataQueue();
        return;
    }
    if (mTransfer != Transfer::None)
        return;
    // Data sent outside a transfer ends so, as the interface has it; every
    // command here sends its data as a transfer or a listing.
    CloseData();
    DoResponse(226, "Transfer complete.");
}

// A file the system cannot copy this way (before any byte of it went) is sent
// piece by piece from where it stands; a file that fails to read ends the
// download with the system's reason.
void Server::Event_FileTransmitFailed(qint64 error, const QByteArray &reason)
{
    if (mTransfer != Transfer::Download || mKernelCopy != KernelCopy::Running)
        return;
    mKernelCopy = KernelCopy::Ended;
    if (error == TcpSocket::NotPossibleNow) {
        FillDataQueue();
        return;
    }
    EndTransfer();
    DoResponse(RefusalCode(int(error), 451), "Error reading file: " + reason);
}

bool Server::Event_TransferProgress(qint64 sent, qint64 left)
{
    RestartIdlePeriod();
    FillDataQueue();
    return TransferProgress ? TransferProgress(this, sent, left) : false;
}

} // namespace FTP
