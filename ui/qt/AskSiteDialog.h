// The modal dialog that asks whether a website may connect to the agent.
#pragma once

#include <string>

#include <QDialog>

#include "core/Desktop.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace orvn {

class AskSiteDialog : public QDialog {
    Q_OBJECT

public:
    explicit AskSiteDialog(QWidget* parent = nullptr);

    // site is shown as given; an empty site shows the unknown-website caption.
    // siteKnown false disables and clears the remember box.
    void SetSite(const std::string& site, bool siteKnown);

    // Shows the dialog modally: mrYes (Allow, Enter), mrNo (Block, Escape) or
    // mrClose (the window closed), with the state of the remember box.
    TAskSiteAnswer Ask();

    QLabel* Label1() const { return label1_; }
    QLabel* lblSite() const { return lblSite_; }
    QCheckBox* chkRemember() const { return chkRemember_; }
    QPushButton* btnAllow() const { return btnAllow_; }
    QPushButton* btnBlock() const { return btnBlock_; }

public slots:
    // Closing the window; Escape is Block.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Places a control by its left-to-right design position, mirrored when the
    // captions are right to left.
    void Place(QWidget* w, int x, int y, int width, int height);

    QLabel* label1_;
    QLabel* lblSite_;
    QCheckBox* chkRemember_;
    QPushButton* btnAllow_;
    QPushButton* btnBlock_;
};

} // namespace orvn
