#include "UserCellDelegate.h"

#include "UsersFile.h"

#include <QLineEdit>
#include <QValidator>

namespace
{

class WritableFieldValidator : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        return UsersFile::IsWritableField(input) ? Acceptable : Invalid;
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
    // Whatever way the text got into the editor, one that cannot be saved as
    // it is never reaches the list.
    if (auto* field = qobject_cast<QLineEdit*>(editor); field && !UsersFile::IsWritableField(field->text()))
        return;
    QStyledItemDelegate::setModelData(editor, model, index);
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
