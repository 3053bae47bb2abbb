/*
 * Asks what another process exposes on the accessibility bus, one blocking D-Bus call at a time.
 * The constructor reaches the accessibility bus through the session bus and stores the name of its
 * own connection to it. Every query then reopens that connection by name, through call or
 * property, and sends to a Node's service and path. Failures come back as empty values, 0, -1,
 * false or nullopt, never as errors, so callers should check isConnected first and treat empty
 * answers as failed queries.
 */
#include "atspi.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace e2e {

namespace {

// Used for the ListNames and process-ID lookups, and by call whenever it is given a negative
// timeout.
constexpr int TimeoutMs = 5000;
// Each constructor increments this, so the objects get distinct connection names, such as
// e2e-session-1 and e2e-a11y-1, then e2e-session-2. Qt returns an existing connection when a name
// is reused.
int connections = 0;

// Reads an array of (service, object path) structures, the form in which AT-SPI refers to objects.
// An empty array gives an empty vector.
std::vector<Node> readReferences(const QDBusArgument &arg)
{
    std::vector<Node> out;
    arg.beginArray();
    while (!arg.atEnd()) {
        Node n;
        QDBusObjectPath p;
        arg.beginStructure();
        arg >> n.service >> p;
        arg.endStructure();
        n.path = p.path();
        out.push_back(n);
    }
    arg.endArray();
    return out;
}

} // namespace

AtSpi::AtSpi(const QString &sessionBusAddress)
{
    const QString id = QString::number(++connections);
    QDBusConnection session = QDBusConnection::connectToBus(sessionBusAddress, QStringLiteral("e2e-session-") + id);
    if (!session.isConnected()) {
        error_ = QStringLiteral("no session bus at ") + sessionBusAddress;
        return;
    }
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                    QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    // The session connection serves only this call and is dropped right after it, whether or not
    // an answer came.
    const QDBusMessage reply = session.call(m, QDBus::Block, 20000);
    QDBusConnection::disconnectFromBus(session.name());
    // On an error reply, connectionName_ stays empty, so isConnected is false and the destructor
    // has nothing to disconnect.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        error_ = QStringLiteral("the accessibility bus cannot be found: ") + reply.errorMessage();
        return;
    }
    // The name is set before the connection is tested, so a failed connection is still
    // disconnected by the destructor and reported false by isConnected.
    connectionName_ = QStringLiteral("e2e-a11y-") + id;
    const QDBusConnection a11y = QDBusConnection::connectToBus(reply.arguments().first().toString(), connectionName_);
    if (!a11y.isConnected())
        error_ = QStringLiteral("the accessibility bus does not answer");
}

AtSpi::~AtSpi()
{
    if (!connectionName_.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName_);
}

bool AtSpi::isConnected() const
{
    // The name is empty when the constructor stopped early; otherwise the live connection is
    // asked.
    return !connectionName_.isEmpty() && QDBusConnection(connectionName_).isConnected();
}

// Takes every unique name (those starting with ':') on the accessibility bus and asks the bus
// daemon for its process ID, one blocking call each. It returns the first name owned by pid, with
// the fixed root path.
std::optional<Node> AtSpi::applicationOf(qint64 pid)
{
    QDBusConnection bus(connectionName_);
    const QDBusMessage names = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames")), QDBus::Block, TimeoutMs);
    // No ListNames answer means no list to search.
    if (names.arguments().isEmpty())
        return std::nullopt;
    for (const QString &name : names.arguments().first().toStringList()) {
        if (!name.startsWith(u':'))
            continue;
        QDBusMessage m = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
        m << name;
        const QDBusMessage r = bus.call(m, QDBus::Block, TimeoutMs);
        if (r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty()
            && r.arguments().first().toLongLong() == pid)
            return Node{name, QStringLiteral("/org/a11y/atspi/accessible/root")};
    }
    return std::nullopt;
}

QDBusMessage AtSpi::call(const Node &n, const QString &iface, const QString &method, const QList<QVariant> &args,
                         int timeoutMs)
{
    QDBusMessage m = QDBusMessage::createMethodCall(n.service, n.path, iface, method);
    m.setArguments(args);
    // A negative timeout means TimeoutMs; textQuery and textBetween pass their own.
    return QDBusConnection(connectionName_).call(m, QDBus::Block, timeoutMs < 0 ? TimeoutMs : timeoutMs);
}

// Properties.Get wraps the value in a QDBusVariant, which is unwrapped here. Any failure gives an
// invalid QVariant, which characterCount turns into -1.
QVariant AtSpi::property(const Node &n, const QString &iface, const QString &prop)
{
    const QDBusMessage r = call(n, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                {iface, prop});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return {};
    return r.arguments().first().value<QDBusVariant>().variant();
}

std::vector<Node> AtSpi::children(const Node &n)
{
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return {};
    return readReferences(r.arguments().first().value<QDBusArgument>());
}

uint AtSpi::role(const Node &n)
{
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRole"));
    // Gives 0 when the reply carries no arguments.
    return r.arguments().isEmpty() ? 0 : r.arguments().first().toUInt();
}

QString AtSpi::name(const Node &n)
{
    return property(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")).toString();
}

QRect AtSpi::extents(const Node &n)
{
    // The coordinate type is sent as uint so that it goes out as D-Bus type u; a plain 0 would be
    // sent as an int.
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"),
                                {QVariant::fromValue(uint(0))});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return {};
    // The reply is one structure of four ints: x, y, width and height. Failure gives a null QRect.
    const QDBusArgument arg = r.arguments().first().value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    arg.beginStructure();
    arg >> x >> y >> w >> h;
    arg.endStructure();
    return QRect(x, y, w, h);
}

// GetState answers with an array of 32-bit words, and state bit b lives in word b/32 at bit b%32.
// For example, Visible (30) is word 0, bit 30, and bit 40 would be word 1, bit 8.
bool AtSpi::hasState(const Node &n, int stateBit)
{
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return false;
    QList<uint> words;
    const QDBusArgument arg = r.arguments().first().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        uint w = 0;
        arg >> w;
        words.append(w);
    }
    arg.endArray();
    const int word = stateBit / 32;
    // Checks the word count first, so a short array reads as the state being unset rather than
    // going out of range.
    return word < words.size() && (words[word] & (1u << (stateBit % 32)));
}

QStringList AtSpi::interfaces(const Node &n)
{
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetInterfaces"));
    return r.arguments().isEmpty() ? QStringList() : r.arguments().first().toStringList();
}

QString AtSpi::text(const Node &n)
{
    // Start 0 and end -1 ask for the text up to its end.
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), {0, -1});
    return r.arguments().isEmpty() ? QString() : r.arguments().first().toString();
}

int AtSpi::characterCount(const Node &n)
{
    const QVariant v = property(n, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("CharacterCount"));
    // -1 marks an unreadable property, apart from the 0 of an empty text.
    return v.isValid() ? v.toInt() : -1;
}

bool AtSpi::setTextContents(const Node &n, const QString &text)
{
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.EditableText"), QStringLiteral("SetTextContents"), {text});
    // True only when a real reply carries true; an error or a timeout gives false.
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() && r.arguments().first().toBool();
}

bool AtSpi::doAction(const Node &n, int index)
{
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {index});
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() && r.arguments().first().toBool();
}

std::optional<TextPiece> AtSpi::textQuery(const Node &n, const QString &method, int offset, uint boundary, int timeoutMs)
{
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Text"), method,
                                {offset, QVariant::fromValue(boundary)}, timeoutMs);
    // The answer must be exactly text, start and end; anything else, a timeout included, gives
    // nullopt.
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().size() != 3)
        return std::nullopt;
    return TextPiece{r.arguments().at(0).toString(), r.arguments().at(1).toInt(), r.arguments().at(2).toInt()};
}

std::optional<QString> AtSpi::textBetween(const Node &n, int start, int end, int timeoutMs)
{
    const QDBusMessage r = call(n, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), {start, end}, timeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return std::nullopt;
    return r.arguments().first().toString();
}

} // namespace e2e
