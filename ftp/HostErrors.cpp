#include "ftp/HostErrors.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace FTP {

bool Lasting(int error)
{
    switch (error) {
    case EEXIST:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENOTEMPTY:
    case EACCES:
    case EPERM:
    case EROFS:
    case EXDEV:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
    case EMLINK:
    // The size limit of the process (set before the server started) or of
    // the file system: the same upload stops at the same byte every time.
    case EFBIG:
        return true;
    default:
        return false;
    }
}

QByteArray HostReason(int error)
{
    return qt_error_string(error).toUtf8();
}

int OpenHostFile(QFile &file, int flags)
{
    const int descriptor =
        ::open(QFile::encodeName(file.fileName()).constData(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return errno;
    const int access = flags & O_ACCMODE;
    const QIODevice::OpenMode mode = access == O_RDONLY ? QIODevice::ReadOnly
        : access == O_WRONLY                            ? QIODevice::WriteOnly
                                                        : QIODevice::ReadWrite;
    if (!file.open(descriptor, mode | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return EIO;
    }
    return 0;
}

} // namespace FTP
