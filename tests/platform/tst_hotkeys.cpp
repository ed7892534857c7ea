// Global hot keys. On the private X server: a chord grabbed through Qt's connection or a
// connection of its own runs its handler when pressed, whatever locks are lit, and once
// however long it is held; removal frees the keys for other programs; a chord another
// program holds is refused and leaves nothing grabbed; the grab follows a keyboard mapping
// that moves the key. Through a portal of the test's own: the session, the binding with
// its preferred triggers, activations, refusals and the session's end.
#include "FakePortal.h"
#include "HotKeyKeys.h"
#include "PortalHotKeys.h"
#include "TKLog.h"
#include "X11HotKeys.h"
#include "XcbTest.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMutex>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <cstdlib>

namespace {
// Drives the hot key services with real key presses from xdotool and checks the result from
// outside, through a second X client that competes for the same grabs and rewrites the keyboard
// mapping. For the portal service a D-Bus object plays the desktop: it records the calls it gets
// under a mutex, answers them as the test row asks, and sends activations back to the caller.
// Presses, mapping changes and signals reach a service through the event loop, so the tests wait
// for counters and state to change instead of reading them at once. The D-Bus types registered in
// initTestCase are needed before a portal test runs.
constexpr uint32_t kKeysymR = 'r';
constexpr uint32_t kKeysymUpperR = 'R';
constexpr uint16_t kSuperShift = XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT;
// X matches a grab's modifiers exactly, so a chord needs one grab for each state of the two locks.
// Super+Shift is 64 | 1 = 65, and the variants make it 65, 67 (CapsLock), 81 (NumLock) and 83
// (both).
constexpr std::array<uint16_t, 4> kLockVariants{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// The same chord as kSuperShift with kKeysymR and as the xdotool name in pressChord(); the three
// have to change together.
const QKeyCombination kChord(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_R);

// Another program on the test display: it grabs keys, watches its grabs' presses and
// changes the keyboard mapping.
class XClient {
public:
    XClient()
        : m_c(xcb_connect(qgetenv("DISPLAY").constData(), nullptr))
    {
        // xcb_connect() gives a connection object even when it fails, so the error has to be asked
        // for. A failed connection has no setup to read the root window from; m_root then stays 0
        // and isConnected() is false.
        if (!xcb_connection_has_error(m_c))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~XClient()
    {
        for (const auto& [code, modifiers] : m_grabs)
            xcb_ungrab_key(m_c, code, m_root, modifiers);
        xcb_disconnect(m_c);
    }
    bool isConnected() const { return !xcb_connection_has_error(m_c); }

    // The first key code that gives `keysym`, or 0 when there is none; 0 is no valid key code in
    // X. The symbol table is built anew for each call, so a mapping changed in between is seen.
    xcb_keycode_t keycodeOf(uint32_t keysym) const
    {
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_c);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
        return code;
    }

    // A checked grab: whether the server gave it.
    bool grab(xcb_keycode_t code, uint16_t modifiers)
    {
        // The check waits for the server's verdict. No error means the grab was given; the server
        // refuses a key and modifier pair that another client holds. Only grabs that were given
        // are recorded, so a refused one is never released later.
        xcb_generic_error_t* error = xcb_request_check(
            m_c, xcb_grab_key_checked(m_c, 0, m_root, modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        if (!error)
            m_grabs.append({code, modifiers});
        return !error;
    }
    // Whether every lock variant of the chord could be grabbed (and is held now).
    bool grabAllVariants(xcb_keycode_t code, uint16_t modifiers)
    {
        bool all = true;
        for (uint16_t variant : kLockVariants)
            all = grab(code, modifiers | variant) && all;
        return all;
    }
    void ungrabAll()
    {
        for (const auto& [code, modifiers] : m_grabs)
            xcb_ungrab_key(m_c, code, m_root, modifiers);
        m_grabs.clear();
        // The ungrab requests are only queued until something sends them. Waiting for a reply here
        // means the server has handled them by the time this returns, so another connection can
        // grab the keys straight away.
        xcb_aux_sync();
    }

    // Whether a key press of `code` has reached this client's grabs.
    bool gotPressOf(xcb_keycode_t code)
    {
        // Empties the queue without blocking, which suits repeated calls from QTRY_VERIFY. Presses
        // are kept in m_pressed, so one that was read during an earlier call, or while asking for
        // another key code, still counts.
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
            // The top bit of the type only marks events that a client sent with SendEvent, so it
            // is masked out before comparing.
            if ((e->response_type & ~0x80) == XCB_KEY_PRESS)
                m_pressed.append(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
            std::free(e);
        }
        return m_pressed.contains(code);
    }

    // The modifier state of the keyboard now.
    uint16_t modifierState() const
    {
        xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(m_c, xcb_query_pointer(m_c, m_root), nullptr);
        // The low eight bits are the modifiers, the bits above them the mouse buttons. CapsLock
        // alone reads as 2, NumLock as 16, both as 18. Without a reply the state reads as 0.
        const uint16_t mask = r ? r->mask & 0xff : 0;
        std::free(r);
        return mask;
    }

    // The keysyms of one key code, and their number per key code.
    QList<uint32_t> keysymsOf(xcb_keycode_t code) const
    {
        // Asks for one key code, so the reply holds a single row of keysyms_per_keycode entries.
        // Unused places in the row are 0 and are kept, which makes the list's size the width that
        // setKeysyms() needs to write the row back.
        xcb_get_keyboard_mapping_reply_t* r =
            xcb_get_keyboard_mapping_reply(m_c, xcb_get_keyboard_mapping(m_c, code, 1), nullptr);
        QList<uint32_t> syms;
        if (r) {
            const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
            for (int i = 0; i < r->keysyms_per_keycode; ++i)
                syms.append(s[i]);
        }
        std::free(r);
        return syms;
    }
    // A key code that gives no keysym at all.
    xcb_keycode_t spareKeycode() const
    {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        // Searches from the highest key code down and returns 0 when each one is in use; the
        // caller has to check for that.
        for (int code = setup->max_keycode; code >= setup->min_keycode; --code) {
            const QList<uint32_t> syms = keysymsOf(xcb_keycode_t(code));
            if (std::all_of(syms.begin(), syms.end(), [](uint32_t s) { return s == 0; }))
                return xcb_keycode_t(code);
        }
        return 0;
    }
    // Replaces the whole row of one key code; the list's size goes out as the number of keysyms
    // per key code. The change applies to the whole display, and the server tells its clients
    // about it with a mapping notice, which is what a service has to react to.
    bool setKeysyms(xcb_keycode_t code, QList<uint32_t> syms)
    {
        xcb_generic_error_t* error = xcb_request_check(
            m_c, xcb_change_keyboard_mapping_checked(m_c, 1, code, uint8_t(syms.size()), syms.constData()));
        std::free(error);
        return !error;
    }

private:
    // The server handles one connection's requests in order, so the reply to this harmless
    // question proves that those sent before it are done.
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
    QList<QPair<xcb_keycode_t, uint16_t>> m_grabs;
    // Never cleared: a key code found here was pressed at some time in this client's life, not
    // necessarily since the last question.
    QList<xcb_keycode_t> m_pressed;
};

bool pressChord()
{
    return XcbTest::xdotool({QStringLiteral("key"), QStringLiteral("super+shift+r")});
}

// Lights lock keys (xdotool key names) for its lifetime.
class LitLocks {
public:
    explicit LitLocks(const QStringList& keys)
    {
        // Remembers just the keys xdotool did press, so the destructor does not light a lock that
        // was never turned on here.
        for (const QString& key : keys)
            if (XcbTest::xdotool({QStringLiteral("key"), key}))
                m_lit.append(key);
    }
    ~LitLocks()
    {
        // A lock key toggles, so a second press turns the light off again. This also runs when a
        // failed check leaves the test early; otherwise the next row would start with a lock lit.
        for (const QString& key : std::as_const(m_lit))
            XcbTest::xdotool({QStringLiteral("key"), key});
    }

private:
    QStringList m_lit;
};

std::unique_ptr<X11HotKeys> makeService(bool own)
{
    // Either factory's result is checked for null by pressRunsHandler() before it is used.
    return own ? X11HotKeys::onOwnConnection(qgetenv("DISPLAY")) : X11HotKeys::onApplicationConnection();
}

// The global-shortcuts portal as the test wants it to answer.
class FakeShortcuts {
public:
    struct Answers {
        // True puts the request object at the path a client can work out beforehand from its own
        // bus name and its handle_token; false puts it elsewhere, so the client has to take the
        // path from the reply.
        bool predictedRequestPath = true;
        bool responseBeforeReply = false;
        // 0 grants the request; another value is sent as the response code of a refusal.
        uint sessionResponse = 0;
        uint bindResponse = 0;
    };

    explicit FakeShortcuts(Answers answers)
        : m_answers(answers),
          m_portal([this](const QDBusMessage& call, const QDBusConnection& bus) { return handle(call, bus); })
    {
    }

    bool isRunning() const { return m_portal.isRunning(); }
    QString service() const { return m_portal.service(); }

    // Counts by method name alone, whatever the interface. Calls are recorded before they are
    // looked at, so those that handle() leaves unanswered count too.
    int calls(const QString& method) const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls.count(method);
    }
    QList<PortalShortcut> bound() const
    {
        QMutexLocker lock(&m_mutex);
        return m_bound;
    }
    QString session() const
    {
        QMutexLocker lock(&m_mutex);
        return m_session;
    }
    QStringList closed() const
    {
        QMutexLocker lock(&m_mutex);
        return m_closed;
    }

    // The desktop's notice that the user pressed shortcut `id` of `session`.
    bool activate(const QString& session, const QString& id)
    {
        QMutexLocker lock(&m_mutex);
        // Addressed to the client that called the portal last, so it needs a call such as
        // CreateSession to have arrived first. The session is the caller's choice, which lets a
        // test send an activation for a session that is not the client's.
        QDBusMessage signal = QDBusMessage::createTargetedSignal(m_client, PortalHotKeys::kPath,
                                                                 PortalHotKeys::kInterface, QStringLiteral("Activated"));
        // The C++ types set the D-Bus signature: object path, string, 64-bit unsigned number, map.
        // A plain int or a QString in place of the first or third would give a signal of another
        // signature.
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1234) << QVariantMap();
        return m_portal.send(signal);
    }

private:
    // Returns true when the call was answered here and false when it is not one this portal knows.
    // The lock is held until the answer is sent, and respond() relies on that when it reads
    // m_calls; the mutex is not recursive, so nothing called from here may use the locking
    // accessors.
    bool handle(const QDBusMessage& call, const QDBusConnection& bus)
    {
        QMutexLocker lock(&m_mutex);
        m_calls.append(call.member());
        const QVariantList a = call.arguments();
        if (call.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            call.member() == QLatin1String("Get") && a.value(0).toString() == PortalHotKeys::kInterface &&
            a.value(1).toString() == QLatin1String("version")) {
            // A property read returns a variant, so the number is wrapped in QDBusVariant. Without
            // the wrapping the reply would carry a bare number.
            bus.send(call.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
            return true;
        }
        if (call.interface() == QLatin1String("org.freedesktop.portal.Session") &&
            call.member() == QLatin1String("Close")) {
            // Close is called on the session object itself, so the call's path is the session
            // handle, and closed() can be compared with session().
            m_closed.append(call.path());
            bus.send(call.createReply());
            return true;
        }
        if (call.interface() != PortalHotKeys::kInterface)
            return false;
        // Portal paths contain the caller's unique bus name without its colon and with underscores
        // for dots: ":1.42" becomes "1_42".
        QString sender = call.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        m_client = call.service();
        if (call.member() == QLatin1String("CreateSession")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(a.value(0));
            // Built from the caller's name and the token it chose, as in ".../session/1_42/token".
            // It is recorded even when the session is going to be refused; in that case only the
            // results sent to the client stay empty.
            m_session = PortalHotKeys::kPath + QStringLiteral("/session/") + sender + QLatin1Char('/') +
                        options.value(QStringLiteral("session_handle_token")).toString();
            const QVariantMap results{{QStringLiteral("session_handle"), m_session}};
            respond(call, bus, sender, options, m_answers.sessionResponse,
                    m_answers.sessionResponse == 0 ? results : QVariantMap());
            return true;
        }
        if (call.member() == QLatin1String("BindShortcuts")) {
            // The arguments are the session, the shortcuts, the parent window and the options,
            // hence the indexes 1 and 3. m_bound keeps the shortcuts as the client sent them; the
            // descriptions below go only into the answer's copy.
            m_bound = qdbus_cast<QList<PortalShortcut>>(a.value(1));
            QList<PortalShortcut> results = m_bound;
            // Plays a desktop that grants each trigger as asked: a preferred "SHIFT+LOGO+r" comes
            // back as the description "SHIFT+LOGO+r".
            for (PortalShortcut& s : results)
                s.properties.insert(QStringLiteral("trigger_description"),
                                    s.properties.value(QStringLiteral("preferred_trigger")));
            respond(call, bus, sender, qdbus_cast<QVariantMap>(a.value(3)), m_answers.bindResponse,
                    {{QStringLiteral("shortcuts"), QVariant::fromValue(results)}});
            return true;
        }
        return false;
    }

    // Answers with a Request object, and its Response before or after the answer.
    void respond(const QDBusMessage& call, const QDBusConnection& bus, const QString& sender,
                 const QVariantMap& options, uint code, const QVariantMap& results)
    {
        // handle() has already recorded the current call, so the count differs for each request:
        // the third call gets "other3". This keeps the paths of two requests apart.
        const QString token = m_answers.predictedRequestPath ? options.value(QStringLiteral("handle_token")).toString()
                                                              : QStringLiteral("other%1").arg(m_calls.size());
        const QString path = PortalHotKeys::kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
        QDBusMessage response = QDBusMessage::createTargetedSignal(call.service(), path,
                                                                   QStringLiteral("org.freedesktop.portal.Request"),
                                                                   QStringLiteral("Response"));
        response << code << results;
        const QDBusMessage reply = call.createReply(QVariant::fromValue(QDBusObjectPath(path)));
        // Messages from one connection arrive in the order they were sent. With the response
        // first, a client that starts listening only after it has read the path from the reply
        // would miss it.
        if (m_answers.responseBeforeReply) {
            bus.send(response);
            bus.send(reply);
        } else {
            bus.send(reply);
            bus.send(response);
        }
    }

    Answers m_answers;
    // Guards the recorded calls, shortcuts and sessions, which handle() writes and the test reads;
    // mutable because the const accessors lock it.
    mutable QMutex m_mutex;
    QStringList m_calls;
    QList<PortalShortcut> m_bound;
    QString m_session;
    QString m_client;
    QStringList m_closed;
    // Declared last, so it is built after the members its callback uses and destroyed before them.
    // Moved up, a call could reach handle() while the mutex or the lists do not exist.
    FakePortal m_portal;
};
} // namespace

// Each test builds its own service and X clients as locals, so the grabs end with the test even
// when a check fails. What outlives a client, the lit locks and the keyboard mapping, is put back
// by guard objects.
class TestHotKeys : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool is needed");
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // Without these registrations the shortcut lists can be neither read from a BindShortcuts
        // call nor written into its answer. Qt Test runs this function before the tests.
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
    }

    void chordNames_data()
    {
        QTest::addColumn<QKeyCombination>("chord");
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<uint>("modifiers");
        QTest::addColumn<QString>("trigger");
        // Qt's key value for R is the capital's code, 0x52, while the keysym and the trigger use
        // the small letter, 0x72. Shift is carried by the modifiers alone.
        QTest::newRow("super+shift+r") << kChord << uint('r') << uint(kSuperShift) << "SHIFT+LOGO+r";
        QTest::newRow("super+shift+c") << QKeyCombination(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_C)
                                       << uint('c') << uint(kSuperShift) << "SHIFT+LOGO+c";
        QTest::newRow("ctrl+alt+f5") << QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_F5)
                                     << 0xffc2u << uint(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1) << "CTRL+ALT+F5";
        QTest::newRow("super+space") << QKeyCombination(Qt::MetaModifier, Qt::Key_Space) << 0x20u
                                     << uint(XCB_MOD_MASK_4) << "LOGO+space";
        QTest::newRow("digit") << QKeyCombination(Qt::ControlModifier, Qt::Key_7) << uint('7')
                               << uint(XCB_MOD_MASK_CONTROL) << "CTRL+7";
        // A key without a name on either side gives keysym 0 and an empty trigger, though its
        // modifiers still translate. heldElsewhereIsRefused() uses the same key to see the
        // registration refused.
        QTest::newRow("no keysym") << QKeyCombination(Qt::MetaModifier, Qt::Key_VolumeUp) << 0u
                                   << uint(XCB_MOD_MASK_4) << "";
    }
    void chordNames()
    {
        QFETCH(QKeyCombination, chord);
        QFETCH(uint, keysym);
        QFETCH(uint, modifiers);
        QFETCH(QString, trigger);
        QCOMPARE(HotKeyKeys::keysym(chord.key()), keysym);
        QCOMPARE(uint(HotKeyKeys::modifierMask(chord.keyboardModifiers())), modifiers);
        QCOMPARE(HotKeyKeys::portalTrigger(chord), trigger);
    }

    // The xcb platform gets the grabs on Qt's connection.
    void createPicksX11()
    {
        std::unique_ptr<HotKeyService> service = HotKeyService::create();
        QVERIFY(dynamic_cast<X11HotKeys*>(service.get()));
    }

    void pressRunsHandler_data()
    {
        QTest::addColumn<bool>("own");
        QTest::addColumn<QStringList>("locks");
        QTest::addColumn<uint>("lockBits");
        // Two connections times four lock states make eight rows; lockBits is 0, 16, 2 or 18.
        for (bool own : {false, true}) {
            const char* c = own ? "own connection" : "Qt's connection";
            QTest::addRow("%s", c) << own << QStringList() << 0u;
            QTest::addRow("%s, NumLock", c) << own << QStringList{"Num_Lock"} << uint(XCB_MOD_MASK_2);
            QTest::addRow("%s, CapsLock", c) << own << QStringList{"Caps_Lock"} << uint(XCB_MOD_MASK_LOCK);
            QTest::addRow("%s, both", c) << own << QStringList{"Num_Lock", "Caps_Lock"}
                                         << uint(XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK);
        }
    }
    void pressRunsHandler()
    {
        QFETCH(bool, own);
        QFETCH(QStringList, locks);
        QFETCH(uint, lockBits);
        XClient x;
        QVERIFY(x.isConnected());
        auto keys = makeService(own);
        QVERIFY(keys);
        int pressed = 0;
        const HotKeyService::Handle handle =
            keys->registerHotKey(QStringLiteral("StartStopRecording"), QStringLiteral("Record"), kChord, [&] { ++pressed; });
        QVERIFY(handle);
        QCOMPARE(keys->keycodes(handle), QList<quint8>{x.keycodeOf(kKeysymR)});

        // The locks are lit only after the registration, so the grabs made while they were off
        // have to cover the lit states too.
        LitLocks lit(locks);
        // Proves that exactly the wanted locks are lit. If a lock key had no effect, the row would
        // otherwise pass as a plain press.
        QCOMPARE(uint(x.modifierState() & (XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK)), lockBits);
        QVERIFY(pressChord());
        QTRY_COMPARE(pressed, 1);
        // A second press has to count again: whatever suppresses repeats must end when the key is
        // released.
        QVERIFY(pressChord());
        QTRY_COMPARE(pressed, 2);
    }

    // A key held down past the repeat delay repeats its press: the handler runs once for it.
    void heldKeyRunsOnce_data()
    {
        QTest::addColumn<bool>("own");
        QTest::newRow("Qt's connection") << false;
        QTest::newRow("own connection") << true;
    }
    void heldKeyRunsOnce()
    {
        QFETCH(bool, own);
        auto keys = makeService(own);
        int pressed = 0;
        QVERIFY(keys->registerHotKey(QStringLiteral("StartStopRecording"), {}, kChord, [&] { ++pressed; }));
        // The key stays down for a second and repeats. The hold may count once and the separate
        // press after it once, which makes 2.
        QVERIFY(XcbTest::xdotool({"keydown", "super+shift+r", "sleep", "1", "keyup", "r", "keyup", "super+shift"}));
        QVERIFY(pressChord());
        QTRY_COMPARE(pressed, 2);
        // QTRY_COMPARE stops as soon as it sees 2, so events still waiting are handled before the
        // second look, where a late repeat would show as 3 or more.
        QCoreApplication::processEvents();
        QCOMPARE(pressed, 2);
    }

    // After removal the keys are free: another program takes them and gets the press.
    void unregisterFreesKeys_data()
    {
        QTest::addColumn<bool>("own");
        QTest::newRow("Qt's connection") << false;
        QTest::newRow("own connection") << true;
    }
    void unregisterFreesKeys()
    {
        QFETCH(bool, own);
        XClient x;
        QVERIFY(x.isConnected());
        const xcb_keycode_t r = x.keycodeOf(kKeysymR);
        int pressed = 0;
        {
            auto keys = makeService(own);
            const HotKeyService::Handle handle = keys->registerHotKey(QStringLiteral("StartStopRecording"), {}, kChord,
                                                                      [&] { ++pressed; });
            QVERIFY(handle);
            QVERIFY(!x.grab(r, kSuperShift));
            QVERIFY(pressChord());
            QTRY_COMPARE(pressed, 1);

            keys->unregisterHotKey(handle);
            // Removing a handle twice, or removing 0, which is what a refused registration
            // returns, must change nothing.
            keys->unregisterHotKey(handle);
            keys->unregisterHotKey(0);
            // Succeeds only if all four lock variants were released; one left behind would make
            // its grab fail.
            QVERIFY(x.grabAllVariants(r, kSuperShift));
            QVERIFY(pressChord());
            QTRY_VERIFY(x.gotPressOf(r));
            // The press has reached the other client by now. The service gets a chance to handle
            // its own events before the count is taken to prove that its handler did not run.
            QCoreApplication::processEvents();
            QCOMPARE(pressed, 1);
            // The other client has to let go first, or the registration that follows would be
            // refused.
            x.ungrabAll();

            // Registered again, then released with the service.
            QVERIFY(keys->registerHotKey(QStringLiteral("StartStopRecording"), {}, kChord, [&] { ++pressed; }));
            QVERIFY(!x.grab(r, kSuperShift));
        }
        // The service went out of scope with its chord still registered, so its destructor alone
        // has to release the four grabs.
        QVERIFY(x.grabAllVariants(r, kSuperShift));
    }

    // A chord another program holds, in any one lock variant: refused, logged, and the
    // variants that were taken are given back.
    void heldElsewhereIsRefused_data()
    {
        QTest::addColumn<uint>("heldVariant");
        QTest::newRow("plain") << 0u;
        QTest::newRow("CapsLock") << uint(XCB_MOD_MASK_LOCK);
        QTest::newRow("NumLock and CapsLock") << uint(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    }
    void heldElsewhereIsRefused()
    {
        QFETCH(uint, heldVariant);
        XClient other;
        QVERIFY(other.isConnected());
        const xcb_keycode_t r = other.keycodeOf(kKeysymR);
        // Holds a single variant, for example 65 | 2 = 67 for CapsLock. The service can get the
        // other three, so it has to notice the one refusal and give those back.
        QVERIFY(other.grab(r, kSuperShift | heldVariant));

        auto keys = makeService(false);
        TKLogCapture log;
        int pressed = 0;
        QCOMPARE(keys->registerHotKey(QStringLiteral("StartStopRecording"), {}, kChord, [&] { ++pressed; }),
                 HotKeyService::Handle(0));
        QVERIFY2(log.contains(QStringLiteral("StartStopRecording are taken by another program")),
                 qPrintable(log.lines().join('\n')));
        other.ungrabAll();
        XClient third;
        // The first client has released its variant, so a refusal here could only come from a grab
        // the service kept.
        QVERIFY(third.grabAllVariants(r, kSuperShift));
        // A key no keyboard key gives is refused too.
        log.clear();
        QCOMPARE(keys->registerHotKey(QStringLiteral("Volume"), {}, QKeyCombination(Qt::MetaModifier, Qt::Key_VolumeUp),
                                      [] {}),
                 HotKeyService::Handle(0));
        QVERIFY(log.contains(QStringLiteral("Volume has no X key")));
        // The same chord twice in one service would share the grab: refused.
        third.ungrabAll();
        QVERIFY(keys->registerHotKey(QStringLiteral("One"), {}, kChord, [] {}));
        // The server does not refuse a client that grabs its own key again, so the service itself
        // has to find the duplicate. The log names the holder, One.
        QCOMPARE(keys->registerHotKey(QStringLiteral("Two"), {}, kChord, [] {}), HotKeyService::Handle(0));
        QVERIFY(log.contains(QStringLiteral("registered already as One")));
    }

    // The key moves to another key code and back: the grab follows it each time.
    void followsKeyboardMapping_data()
    {
        QTest::addColumn<bool>("own");
        QTest::newRow("Qt's connection") << false;
        QTest::newRow("own connection") << true;
    }
    void followsKeyboardMapping()
    {
        QFETCH(bool, own);
        XClient x;
        QVERIFY(x.isConnected());
        const xcb_keycode_t r = x.keycodeOf(kKeysymR);
        const xcb_keycode_t spare = x.spareKeycode();
        // 0 means that no such key code was found, and the mapping of key code 0 cannot be
        // changed.
        QVERIFY(r && spare);
        const QList<uint32_t> original = x.keysymsOf(r);
        auto keys = makeService(own);
        int pressed = 0;
        const HotKeyService::Handle handle =
            keys->registerHotKey(QStringLiteral("StartStopRecording"), {}, kChord, [&] { ++pressed; });
        QVERIFY(handle);

        // As wide as the original row, with r and R in the plain and Shift places and 0 in the
        // rest: a width of 4 gives r, R, 0, 0. The row needs at least two places.
        QList<uint32_t> moved(original.size(), 0);
        moved[0] = kKeysymR;
        moved[1] = kKeysymUpperR;
        // The mapping belongs to the display and outlives this client, so it is put back even when
        // a check returns early; later tests look up r again. It is declared after `x`, which it
        // refers to, and so is destroyed before it.
        struct Restore {
            XClient& x;
            xcb_keycode_t r, spare;
            QList<uint32_t> original;
            ~Restore()
            {
                x.setKeysyms(spare, QList<uint32_t>(original.size(), 0));
                x.setKeysyms(r, original);
            }
        } restore{x, r, spare, original};
        // The spare key code gets r before the old one loses it, so for a moment both give it. The
        // wait below ends only when the service holds the new key code alone.
        QVERIFY(x.setKeysyms(spare, moved));
        QVERIFY(x.setKeysyms(r, QList<uint32_t>(original.size(), 0)));
        QTRY_COMPARE(keys->keycodes(handle), QList<quint8>{spare});
        QVERIFY(pressChord());
        QTRY_COMPARE(pressed, 1);

        // Here the spare is cleared first, so for a moment no key code gives r. The service has to
        // keep the registration through that and grab again once r is back.
        QVERIFY(x.setKeysyms(spare, QList<uint32_t>(original.size(), 0)));
        QVERIFY(x.setKeysyms(r, original));
        QTRY_COMPARE(keys->keycodes(handle), QList<quint8>{r});
        QVERIFY(pressChord());
        QTRY_COMPARE(pressed, 2);
        // The key code left behind is free again.
        QVERIFY(x.grab(spare, kSuperShift));
    }

    void portalAvailability()
    {
        FakeShortcuts portal(FakeShortcuts::Answers{});
        QVERIFY(portal.isRunning());
        QVERIFY(PortalHotKeys::isAvailable(QDBusConnection::sessionBus(), portal.service()));
        // Nobody owns this bus name, so there is no portal to answer.
        QVERIFY(!PortalHotKeys::isAvailable(QDBusConnection::sessionBus(), QStringLiteral("org.murmelo.test.nobody")));
    }

    // One session, one binding of both shortcuts with their preferred triggers, however the
    // portal places its request objects and orders its answers; activations of this
    // session run the handlers; the last removal closes the session.
    void portalBindsAndActivates_data()
    {
        QTest::addColumn<bool>("predictedPath");
        QTest::addColumn<bool>("responseFirst");
        QTest::newRow("predicted path") << true << false;
        QTest::newRow("predicted path, response before the answer") << true << true;
        QTest::newRow("other path") << false << false;
        QTest::newRow("other path, response before the answer") << false << true;
    }
    void portalBindsAndActivates()
    {
        QFETCH(bool, predictedPath);
        QFETCH(bool, responseFirst);
        FakeShortcuts portal({predictedPath, responseFirst, 0, 0});
        QVERIFY(portal.isRunning());
        TKLogCapture log;
        PortalHotKeys keys(QDBusConnection::sessionBus(), portal.service());
        int recorded = 0;
        int continued = 0;
        // The handle is returned before the desktop has agreed to anything; session and binding
        // follow over D-Bus. Both registrations are made before the test waits, and a single
        // BindShortcuts has to carry them.
        const HotKeyService::Handle r =
            keys.registerHotKey(QStringLiteral("StartStopRecording"), QStringLiteral("Start or stop recording"),
                                kChord, [&] { ++recorded; });
        const HotKeyService::Handle c = keys.registerHotKey(
            QStringLiteral("ContinueStopRecording"), QStringLiteral("Continue or stop recording"),
            QKeyCombination(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_C), [&] { ++continued; });
        QVERIFY(r && c && r != c);
        QCOMPARE(keys.registerHotKey(QStringLiteral("StartStopRecording"), {}, kChord, [] {}),
                 HotKeyService::Handle(0));

        QTRY_COMPARE(portal.bound().size(), 2);
        QTRY_VERIFY(!keys.session().isEmpty());
        QCOMPARE(keys.session(), portal.session());
        QCOMPARE(portal.calls(QStringLiteral("CreateSession")), 1);
        QCOMPARE(portal.calls(QStringLiteral("BindShortcuts")), 1);
        // Keyed by id, so the checks do not depend on the order of the shortcuts in the binding.
        QMap<QString, QVariantMap> bound;
        for (const PortalShortcut& s : portal.bound())
            bound.insert(s.id, s.properties);
        QCOMPARE(bound.value("StartStopRecording").value("preferred_trigger").toString(), "SHIFT+LOGO+r");
        QCOMPARE(bound.value("StartStopRecording").value("description").toString(), "Start or stop recording");
        QCOMPARE(bound.value("ContinueStopRecording").value("preferred_trigger").toString(), "SHIFT+LOGO+c");

        // Signals arrive in order: a later one that counts proves the earlier ones did not.
        QVERIFY(portal.activate(keys.session(), "StartStopRecording"));
        QTRY_COMPARE(recorded, 1);
        QVERIFY(portal.activate(PortalHotKeys::kPath + "/session/other/s1", "StartStopRecording"));
        QVERIFY(portal.activate(keys.session(), "Unknown"));
        QVERIFY(portal.activate(keys.session(), "ContinueStopRecording"));
        QTRY_COMPARE(continued, 1);
        QCOMPARE(recorded, 1);

        keys.unregisterHotKey(r);
        // The desktop may still report a shortcut whose handler is gone, since the session stays
        // open for the other one. The activation must be ignored, and the session must not be
        // closed yet.
        QVERIFY(portal.activate(keys.session(), "StartStopRecording"));
        QVERIFY(portal.activate(keys.session(), "ContinueStopRecording"));
        QTRY_COMPARE(continued, 2);
        QCOMPARE(recorded, 1);
        QVERIFY(portal.closed().isEmpty());

        // Kept beforehand, because the service forgets its session once the last shortcut is
        // removed.
        const QString session = keys.session();
        keys.unregisterHotKey(c);
        QTRY_COMPARE(portal.closed(), QStringList{session});
        QVERIFY(keys.session().isEmpty());
        QVERIFY2(!log.contains("HOTKEYS::The desktop"), qPrintable(log.lines().join('\n')));
    }

    // A session or binding the desktop refuses is logged.
    void portalRefusalIsLogged_data()
    {
        QTest::addColumn<uint>("sessionResponse");
        QTest::addColumn<uint>("bindResponse");
        QTest::addColumn<QString>("message");
        // With the session refused, the message expected is the one about the session, so the bind
        // response of 0 plays no part in this row.
        QTest::newRow("no session") << 2u << 0u << "gave no global shortcuts session (response 2)";
        QTest::newRow("binding cancelled") << 0u << 1u << "did not bind the global shortcuts (response 1)";
    }
    void portalRefusalIsLogged()
    {
        QFETCH(uint, sessionResponse);
        QFETCH(uint, bindResponse);
        QFETCH(QString, message);
        FakeShortcuts portal({true, false, sessionResponse, bindResponse});
        QVERIFY(portal.isRunning());
        TKLogCapture log;
        PortalHotKeys keys(QDBusConnection::sessionBus(), portal.service());
        // The registration itself succeeds, because the refusal arrives only later with the
        // portal's response. By then the log is where the test looks for it.
        QVERIFY(keys.registerHotKey(QStringLiteral("StartStopRecording"), {}, kChord, [] {}));
        QTRY_VERIFY2(log.contains(message), qPrintable(log.lines().join('\n')));
    }
};

MURMELO_XCB_TEST_MAIN(TestHotKeys)
#include "tst_hotkeys.moc"
