/*
 * Runs the real Qt print dialog against CUPS printers and checks what RunQtPrintDialog offers,
 * returns and leaves alone. The call blocks, so WhenShown starts a polling timer beforehand, and
 * that timer acts on the dialog from within its modal loop. The fixture registers its QtMainThread
 * for the length of a test, which lets a request from another thread reach the GUI thread.
 */
#include "ui/qt/QtPrintDialog.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPrintDialog>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/QtTestApplication.h"

#include "tests/printing/CupsTest.h"
#include "ui/qt/QtMainThread.h"

namespace orvn {
namespace {

// Acts on the print dialog once it is up; gives up (and fails) after a while,
// so a broken case fails instead of hanging.
void WhenShown(std::function<void(QPrintDialog*)> act)
{
    // On the heap because it must outlive this function. It polls instead of firing once, since
    // the dialog may take a while to appear.
    auto* timer = new QTimer();
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, [timer, act, started] {
        if (auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
            // Stopped before the action so that it cannot fire again during it, and freed with
            // deleteLater because its own signal is still being delivered.
            timer->stop();
            timer->deleteLater();
            act(dialog);
        } else if (started->elapsed() > 15000) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no print dialog";
            if (QWidget* w = QApplication::activeModalWidget())
                w->close();
        }
    });
    timer->start(10);
}

class QtPrintDialogTest : public testing::Test {
protected:
    void SetUp() override
    {
        ORVN_REQUIRE_CUPS();
        SetMainThread(&main_);
    }
    void TearDown() override { SetMainThread(nullptr); }
    QtMainThread main_;
};

TEST_F(QtPrintDialogTest, TheChoiceComesBackWithoutPrintingToAFile)
{
    TPrintDialogRequest request;
    request.PrinterName = "orvn-deskjet";
    request.Copies = 2;
    std::vector<std::string> offered;
    int shownCopies = 0;
    std::string shownPrinter;
    // Reads the preset values before changing them, so one dialog shows both directions: request
    // to dialog (2 copies) and dialog to request (3 copies).
    WhenShown([&](QPrintDialog* dialog) {
        EXPECT_FALSE(dialog->testOption(QAbstractPrintDialog::PrintToFile));
        auto* printers = dialog->findChild<QComboBox*>("printers");
        auto* copies = dialog->findChild<QSpinBox*>("copies");
        ASSERT_NE(printers, nullptr);
        ASSERT_NE(copies, nullptr);
        for (int i = 0; i < printers->count(); ++i)
            offered.push_back(printers->itemText(i).toStdString());
        shownPrinter = printers->currentText().toStdString();
        shownCopies = copies->value();
        printers->setCurrentIndex(printers->findText("orvn-label"));
        copies->setValue(3);
        dialog->accept();
    });
    ASSERT_TRUE(RunQtPrintDialog(request));
    EXPECT_EQ("orvn-deskjet", shownPrinter);
    EXPECT_EQ(2, shownCopies);
    EXPECT_NE(std::find(offered.begin(), offered.end(), "orvn-label"), offered.end());
    // No entry may offer printing to a file, in addition to the option checked in the dialog.
    for (const std::string& item : offered)
        EXPECT_EQ(std::string::npos, item.find("File")) << item;
    EXPECT_EQ("orvn-label", request.PrinterName);
    EXPECT_EQ(3, request.Copies);
}

TEST_F(QtPrintDialogTest, CancelChangesNothing)
{
    TPrintDialogRequest request;
    request.PrinterName = "orvn-deskjet";
    request.Copies = 5;
    // Rejecting must return false and leave the caller's request as it was, so a caller can go on
    // using it after a cancel.
    WhenShown([](QPrintDialog* dialog) { dialog->reject(); });
    EXPECT_FALSE(RunQtPrintDialog(request));
    EXPECT_EQ("orvn-deskjet", request.PrinterName);
    EXPECT_EQ(5, request.Copies);
}

// Asked from another thread, the dialog still runs on the GUI thread.
TEST_F(QtPrintDialogTest, OtherThreadsHandItToTheGuiThread)
{
    bool onGui = false;
    WhenShown([&](QPrintDialog* dialog) {
        onGui = dialog->thread() == QApplication::instance()->thread() && main_.IsMainThread();
        dialog->accept();
    });
    std::atomic<bool> accepted{false};
    std::atomic<bool> done{false};
    std::thread asker([&] {
        TPrintDialogRequest request;
        request.PrinterName = "orvn-laser";
        accepted = RunQtPrintDialog(request);
        done = true;
    });
    // The asker is blocked until the dialog closes, so this thread has to keep running events; a
    // join here would stop both. Each turn waits at most 20 ms before it looks at the flag again.
    while (!done)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    asker.join();
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(onGui);
}

} // namespace
} // namespace orvn
