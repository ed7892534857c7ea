/*
 * Shows the application's alerts as modal message boxes and hands out the one object that callers
 * ask through. Both methods log the text and go through runBox, which blocks until the box is
 * closed and turns the clicked button into its index. A replacement set with setInstance wins over
 * the built-in boxes.
 */
#include "Alerts.h"

#include "TKLog.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {
Alerts* g_alerts = nullptr;

int runBox(const QString& text, const QStringList& buttons, const QString& informative)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(QApplication::applicationDisplayName());
    box.setText(text);
    if (!informative.isEmpty())
        box.setInformativeText(informative);
    box.setWindowModality(Qt::ApplicationModal);
    QList<QAbstractButton*> made;
    for (int i = 0; i < buttons.size(); ++i) {
        // With one button, index 0 is also the last, and the first test makes it the accept
        // button.
        const auto role = i == 0 ? QMessageBox::AcceptRole
                                 : (i == buttons.size() - 1 ? QMessageBox::RejectRole : QMessageBox::DestructiveRole);
        made.append(box.addButton(buttons.at(i), role));
    }
    if (!made.isEmpty()) {
        box.setDefaultButton(qobject_cast<QPushButton*>(made.first()));
        box.setEscapeButton(made.last());
    }
    box.exec();
    const int index = made.indexOf(box.clickedButton());
    // With no clicked button found, indexOf gives -1; of two buttons the answer is then 1.
    return index < 0 ? int(buttons.size()) - 1 : index;
}
} // namespace

Alerts& Alerts::instance()
{
    static MessageBoxAlerts boxes;
    return g_alerts ? *g_alerts : boxes;
}

void Alerts::setInstance(Alerts* alerts)
{
    g_alerts = alerts;
}

void MessageBoxAlerts::message(const QString& text, const QString& informative)
{
    TKLog::log("VIEW::Alert: %@", text);
    runBox(text, {QApplication::translate("Alerts", "Ok")}, informative);
}

int MessageBoxAlerts::question(const QString& text, const QStringList& buttons, const QString& informative)
{
    TKLog::log("VIEW::Alert: %@", text);
    return runBox(text, buttons.isEmpty() ? QStringList{QApplication::translate("Alerts", "Ok")} : buttons, informative);
}
