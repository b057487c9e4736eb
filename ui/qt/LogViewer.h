// The log viewer's window: one read-only text area over TViewLogsForm's lines.
#pragma once

#include <QDialog>

#include "ui/viewlogs.h"

class QPlainTextEdit;

namespace orvn {

class LogViewer : public QDialog {
    Q_OBJECT
public:
    explicit LogViewer(const TViewLogsForm& form, QWidget* parent = nullptr);
    QPlainTextEdit* Memo() const { return memo_; }

private:
    QPlainTextEdit* memo_;
};

// Shows the window modally (GUI thread).
void RunLogViewer(const TViewLogsForm& form);

} // namespace orvn
