#include "UserCellDelegate.h"

#include "UsersFile.h"
#include "ftp/Server.h"

#include <QLineEdit>
#include <QValidator>

namespace
{

// A value copied from a text editor often brings the line end after it; that
// one is no part of the value. Any other TAB or line end is refused.
bool TakeTypedField(QString& text)
{
    if (text.endsWith(QLatin1String("\r\n")))
        text.chop(2);
    else if (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return UsersFile::IsWritableField(text);
}

// The blanks a session drops at both ends of a user name or password that a
// client sends.
bool IsArgumentBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\v')
           || c == QLatin1Char('\f') || c == QLatin1Char('\r');
}

// A user name or password with a blank at either end could never log in: the
// client's blanks never reach the comparison.
bool TakesEdgeBlanks(const QModelIndex& index)
{
    return index.column() != 0 && index.column() != 1;
}

// The longest user name or password that a client can send. A session takes
// a command line of up to kMaxLineLength bytes before its CR LF, but refuses
// one whose bytes pass that length before its LF has arrived; so "USER " or
// "PASS ", the value and the CR must fit in it, however the line is cut on
// its way. A longer value could never log in.
constexpr qsizetype kLongestLogonValue = FTP::Server::kMaxLineLength - qsizetype(sizeof("PASS ") - 1) - 1;

bool FitsInACommandLine(const QString& text, bool logonValue)
{
    return !logonValue || text.toUtf8().size() <= kLongestLogonValue;
}

class WritableFieldValidator : public QValidator
{
public:
    WritableFieldValidator(bool edgeBlanks, QObject* parent)
        : QValidator(parent)
        , mEdgeBlanks(edgeBlanks)
    {
    }
    State validate(QString& input, int& position) const override
    {
        QString taken = input;
        if (!TakeTypedField(taken) || !FitsInACommandLine(taken, !mEdgeBlanks))
            return Invalid;
        // A blank typed at the start is refused at once; one at the end may
        // still be followed by more of the value, and is refused when the
        // value is taken.
        if (!mEdgeBlanks && !taken.isEmpty() && IsArgumentBlank(taken.front()))
            return Invalid;
        input = taken;
        position = qMin(position, int(input.size()));
        if (!mEdgeBlanks && !taken.isEmpty() && IsArgumentBlank(taken.back()))
            return Intermediate;
        return Acceptable;
    }

private:
    bool mEdgeBlanks;
};

} // namespace

QWidget* UserCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const
{
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* field = qobject_cast<QLineEdit*>(editor))
        field->setValidator(new WritableFieldValidator(TakesEdgeBlanks(index), field));
    mOpenEditor = editor;
    return editor;
}

void UserCellDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    auto* field = qobject_cast<QLineEdit*>(editor);
    if (!field) {
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    // Whatever way the text got into the editor, one that cannot be saved and
    // used as it is never reaches the list.
    QString text = field->text();
    if (!TakeTypedField(text) || !FitsInACommandLine(text, !TakesEdgeBlanks(index)))
        return;
    if (!TakesEdgeBlanks(index) && !text.isEmpty() && (IsArgumentBlank(text.front()) || IsArgumentBlank(text.back())))
        return;
    model->setData(index, text, Qt::EditRole);
}

void UserCellDelegate::CommitOpenEditor()
{
    if (!mOpenEditor)
        return;
    QWidget* editor = mOpenEditor;
    mOpenEditor = nullptr;
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
}
