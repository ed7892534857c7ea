#pragma once
// The content of a marker's note bubble: an editable note line and the marker's position.
// The end of editing (Return or the field losing the focus) is told to the delegate.

#include <QString>
#include <QWidget>

class NoteView;
class QLabel;
class QLineEdit;

class NoteViewDelegate {
public:
    virtual ~NoteViewDelegate() = default;
    virtual void noteTextDidEndEditing(NoteView* noteView) { Q_UNUSED(noteView) }
};

class NoteView : public QWidget {
    Q_OBJECT

public:
    explicit NoteView(QWidget* parent = nullptr);

    // Object name "noteField"; placeholder "Type note here...".
    QLineEdit* noteField = nullptr;
    // Object name "positionField".
    QLabel* positionField = nullptr;

    // A null text shows as empty.
    void setText(const QString& text);
    QString text() const;
    // "Position:" and " %dh %dm %ds" from an hour on, " %dm %ds" from a minute on, else " %ds".
    void setOffset(int seconds);

    QString markerID() const { return m_markerID; }
    void setMarkerID(const QString& markerID) { m_markerID = markerID; }
    NoteViewDelegate* delegate() const { return m_delegate; }
    // Non-owning.
    void setDelegate(NoteViewDelegate* delegate) { m_delegate = delegate; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void endEditing();

    QString m_markerID;
    NoteViewDelegate* m_delegate = nullptr;
};
