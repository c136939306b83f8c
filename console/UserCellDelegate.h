#pragma once

#include <QPointer>
#include <QStyledItemDelegate>

// Edits the cells of the user list. A text holding a TAB, CR or LF is refused
// as it is typed or pasted: the user file separates its fields with TAB and its
// lines with CR and LF, and has no way to escape them. One line end at the very
// end, as a value copied from a text editor brings along, is dropped instead.
// A user name or password that begins or ends with a blank is refused too:
// sessions drop such blanks from what clients send, so it could never log in;
// so is one longer than a client's command line can carry.
class UserCellDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

    // Commits and closes the editor that is open, if any: a text typed into a
    // cell is kept also when the window closes before Enter was pressed.
    void CommitOpenEditor();

private:
    mutable QPointer<QWidget> mOpenEditor;
};
