/*
 * Builds a modal window that shows a log form's lines as plain, unwrapped text. The constructor
 * copies the title and lines out of the form, so later changes to the form do not reach an open
 * window; RunLogViewer then blocks in exec until it is closed.
 */
#include "ui/qt/LogViewer.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "core/UIUtils.h"
#include "ui/qt/QtDesktop.h"

namespace orvn {

LogViewer::LogViewer(const TViewLogsForm& form, QWidget* parent) : QDialog(parent)
{
    setObjectName("TViewLogsForm");
    resize(721, 457);
    setWindowFlags(Qt::Window);
    setWindowIcon(ResourceIcon("ORVN_ICO"));
    setWindowTitle(QString::fromStdString(form.Title()));
    if (LangIsRTL)
        setLayoutDirection(Qt::RightToLeft);
    // The text area keeps its margins and grows with the window.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 9, 9, 9);
    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName("Memo1");
    memo_->setReadOnly(true);
    memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(memo_);
    QString text;
    for (const std::string& line : form.Lines) {
        text += QString::fromStdString(line);
        text += '\n';
    }
    // A form without lines shows the empty-log text in place of a blank area; otherwise each line,
    // the last included, ends in a newline.
    memo_->setPlainText(form.Lines.empty() ? QString::fromStdString(TViewLogsForm::EmptyText()) : text);
}

void RunLogViewer(const TViewLogsForm& form)
{
    LogViewer viewer(form);
    viewer.exec();
}

} // namespace orvn
