/*
 * Keeps one dialog for repeated use: each showing starts the bar afresh, and the window ends
 * through done() because the class turns reject() into nothing.
 */
#include "ProgressWindowController.h"

#include <QProgressBar>
#include <QVBoxLayout>

ProgressWindowController::ProgressWindowController(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("progressWindow"));
    setWindowModality(Qt::ApplicationModal);
    setMinimumWidth(320);
    auto* column = new QVBoxLayout(this);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 100);
    column->addWidget(m_progress);
}

void ProgressWindowController::showWithTitle(const QString& title)
{
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    setWindowTitle(title);
    show();
    raise();
}

void ProgressWindowController::hideWindow()
{
    if (isVisible())
        done(QDialog::Accepted);
}

void ProgressWindowController::setProgress(int percent)
{
    // QProgressBar ignores a value outside its range, so 104 is brought to 100 instead of leaving
    // the bar at its previous value.
    m_progress->setValue(qBound(0, percent, 100));
}
