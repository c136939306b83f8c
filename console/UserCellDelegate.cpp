#include "UserCellDelegate.h"

#include "UsersFile.h"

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

class WritableFieldValidator : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString& input, int& position) const override
    {
        QString taken = input;
        if (!TakeTypedField(taken))
            return Invalid;
        input = taken;
        position = qMin(position, int(input.size()));
        return Acceptable;
    }
};

} // namespace

QWidget* UserCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const
{
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* field = qobject_cast<QLineEdit*>(editor))
        field->setValidator(new WritableFieldValidator(field));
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
    // Whatever way the text got into the editor, one that cannot be saved as
    // it is never reaches the list.
    QString text = field->text();
    if (TakeTypedField(text))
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
