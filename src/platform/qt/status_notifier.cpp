// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem) with its menu over
// com.canonical.dbusmenu, both served by one object of ours on the session bus.
#include "platform/qt/status_notifier.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QVariantMap>

#include <unistd.h>

#include <vector>

namespace platform::qt {

// a(iiay): one image of the icon, ARGB32 in network byte order.
struct SniPixmap {
  // Size in pixels of this image; `pixmaps_of` takes both from the converted image, so they always
  // match what `argb` holds.
  int width = 0;
  int height = 0;
  // Four bytes per pixel, alpha then red, green, blue, row by row from the top, so its size is
  // width * height * 4 (a 16x16 image gives 1024 bytes).
  QByteArray argb;
};
// (sa(iiay)ss): the hover text.
struct SniToolTip {
  QString icon_name;
  QList<SniPixmap> pixmaps;
  // `item_property_map` fills only `title`, with the hover text; the icon name, images and text
  // stay empty.
  QString title;
  QString text;
};
// (ia{sv}av): a menu item with its properties and its children.
struct MenuLayout {
  // 0 is the root; the items are numbered from 1 by their place in the QMenu's action list, so an
  // id holds only until the menu is edited.
  int id = 0;
  QVariantMap properties;
  // Written as an array of variants, each one nested layout; `layout` builds one level only, so
  // items never have children here.
  std::vector<MenuLayout> children;
};
// (ia{sv}): a menu item's properties.
struct MenuItemProperties {
  // Same numbering as `MenuLayout::id`: 1 for the first action of the menu.
  int id = 0;
  QVariantMap properties;
};

}  // namespace platform::qt

// Lets `QVariant::fromValue` wrap these structs; `register_types` then tells Qt D-Bus how to
// marshal them.
Q_DECLARE_METATYPE(platform::qt::SniPixmap)
Q_DECLARE_METATYPE(platform::qt::SniToolTip)
Q_DECLARE_METATYPE(platform::qt::MenuLayout)
Q_DECLARE_METATYPE(platform::qt::MenuItemProperties)

namespace platform::qt {

// Only written: what the hosts send is read field by field below.
QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& p) {
  arg.beginStructure();
  arg << p.width << p.height << p.argb;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap&) { return arg; }
QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& t) {
  arg.beginStructure();
  arg << t.icon_name << t.pixmaps << t.title << t.text;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip&) { return arg; }
QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayout& item) {
  arg.beginStructure();
  arg << item.id << item.properties;
  // The children go as `av`: each one is wrapped in a QDBusVariant and written by this same
  // operator, one level deeper.
  arg.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const MenuLayout& child : item.children) arg << QDBusVariant(QVariant::fromValue(child));
  arg.endArray();
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayout&) { return arg; }
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemProperties& item) {
  arg.beginStructure();
  arg << item.id << item.properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemProperties&) { return arg; }

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// One Impl serves both paths; `handleMessage` picks the interface's answers by the message's path.
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");

// Runs its body once per process, on the first item built, through a function-local static that
// C++ initialises only once; the list types are registered too, because the properties and replies
// carry lists of these structs.
void register_types() {
  static const bool done = [] {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<QList<SniPixmap>>();
    qDBusRegisterMetaType<SniToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<QList<MenuItemProperties>>();
    return true;
  }();
  (void)done;
}

// One entry per size the icon offers, so an empty QIcon (what `make_icon` returns for a bad image)
// gives an empty list; a 16x16 plus a 32x32 icon gives two entries of 1024 and 4096 bytes.
QList<SniPixmap> pixmaps_of(const QIcon& icon) {
  QList<SniPixmap> out;
  for (const QSize& size : icon.availableSizes()) {
    // Converted first so that each pixel of a scan line can be read as one QRgb.
    const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    SniPixmap p{image.width(), image.height(), {}};
    p.argb.reserve(image.width() * image.height() * 4);
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        // Bytes are appended one at a time in A, R, G, B order, so the result is in network order
        // whatever the machine's byte order.
        const QRgb c = line[x];
        p.argb.append(static_cast<char>(qAlpha(c)));
        p.argb.append(static_cast<char>(qRed(c)));
        p.argb.append(static_cast<char>(qGreen(c)));
        p.argb.append(static_cast<char>(qBlue(c)));
      }
    }
    out.append(p);
  }
  return out;
}

// A menu label as dbusmenu writes it: "_" marks an access key, so a literal one is doubled; Qt's
// "&&" for a literal "&" is undone.
QString menu_label(QString text) { return text.replace(QStringLiteral("&&"), QStringLiteral("&")).replace(u'_', QStringLiteral("__")); }

// Returned by `introspect` for both paths alike, although each path answers only its own
// interface's methods.
constexpr const char* kIntrospection = R"XML(
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
)XML";

}  // namespace

// A synchronous query to the bus daemon; false without a connection or a bus interface.
bool status_notifier_watcher_runs(const QDBusConnection& bus) {
  return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kWatcher).value();
}

// Serves both object paths; every property read is built from its fields as they are at the moment
// of the call.
struct StatusNotifierItem::Impl final : QDBusVirtualObject {
  QDBusConnection bus;
  QString service;
  QIcon icon;
  QString tooltip;
  // Guarded pointer: if the QMenu is deleted it reads null, and `actions` then reports an empty
  // menu.
  QPointer<QMenu> menu;
  bool menu_on_click = false;
  std::function<void(int, int)> on_activate;
  // Starts at 1 and is raised by `menu_changed`; hosts get it in `LayoutUpdated` and in each
  // `GetLayout` reply.
  uint revision = 1;
  QDBusServiceWatcher* watcher = nullptr;

  explicit Impl(QDBusConnection b) : bus(std::move(b)) {}

  // The watcher goes first, so its signal can no longer re-register an item whose service name and
  // objects are being removed.
  ~Impl() override {
    delete watcher;
    bus.unregisterService(service);
    bus.unregisterObject(kItemPath);
    bus.unregisterObject(kMenuPath);
  }

  // Sent without waiting: the reply is never read, so an absent watcher neither blocks nor fails
  // the caller.
  void register_with_watcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << service;
    bus.asyncCall(call);
  }

  // No destination is set: the signal goes to every listener on the bus.
  void signal(const QString& path, const QString& interface, const QString& name, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
    message.setArguments(args);
    bus.send(message);
  }

  QList<QAction*> actions() const { return menu ? menu->actions() : QList<QAction*>{}; }

  // Every item is of type "standard"; no shortcut, icon or toggle properties are sent.
  QVariantMap item_properties(const QAction* action) const {
    return {{QStringLiteral("type"), QStringLiteral("standard")},
            {QStringLiteral("label"), menu_label(action->text())},
            {QStringLiteral("enabled"), action->isEnabled()},
            {QStringLiteral("visible"), action->isVisible()}};
  }

  // Rebuilt on each `Get` and `GetAll`, so the icon's pixmaps are converted again on every read
  // and always match the current icon and hover text.
  QVariantMap item_property_map() const {
    SniToolTip tip{QString(), {}, tooltip, QString()};
    return {{QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
            {QStringLiteral("Id"), QStringLiteral("ombrix-service")},
            {QStringLiteral("Title"), tooltip},
            {QStringLiteral("Status"), QStringLiteral("Active")},
            {QStringLiteral("WindowId"), 0},
            {QStringLiteral("IconThemePath"), QString()},
            {QStringLiteral("IconName"), QString()},
            {QStringLiteral("IconPixmap"), QVariant::fromValue(pixmaps_of(icon))},
            {QStringLiteral("OverlayIconName"), QString()},
            {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(QList<SniPixmap>{})},
            {QStringLiteral("AttentionIconName"), QString()},
            {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(QList<SniPixmap>{})},
            {QStringLiteral("AttentionMovieName"), QString()},
            {QStringLiteral("ToolTip"), QVariant::fromValue(tip)},
            {QStringLiteral("ItemIsMenu"), menu_on_click},
            {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(kMenuPath))}};
  }

  // Fixed values: the dbusmenu protocol version 3, left-to-right text and normal status.
  QVariantMap menu_property_map() const {
    return {{QStringLiteral("Version"), 3u},
            {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
            {QStringLiteral("Status"), QStringLiteral("normal")},
            {QStringLiteral("IconThemePath"), QStringList()}};
  }

  // A parent in 1..n gives that item alone; any other id, 0 included, gives the root with every
  // item. With three actions, layout(2) is item 2, and layout(7) is the root with children 1, 2
  // and 3. The depth and property names a host asks for are not used.
  MenuLayout layout(int parent) const {
    const QList<QAction*> items = actions();
    if (parent > 0 && parent <= items.size()) return {parent, item_properties(items[parent - 1]), {}};
    MenuLayout root{0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}, {}};
    for (int i = 0; i < items.size(); ++i) root.children.push_back({i + 1, item_properties(items[i]), {}});
    return root;
  }

  // Whether the item exists; a click on an enabled one triggers it once this call is answered.
  bool event(int id, const QString& event_id) {
    const QList<QAction*> items = actions();
    if (id < 1 || id > items.size()) return false;
    // A disabled item still counts as existing: its click is answered as a success and does
    // nothing, and events other than "clicked" are likewise accepted and ignored.
    if (event_id == QLatin1String("clicked") && items[id - 1]->isEnabled())
      QMetaObject::invokeMethod(items[id - 1], &QAction::trigger, Qt::QueuedConnection);
    return true;
  }

  QString introspect(const QString&) const override { return QString::fromLatin1(kIntrospection); }

  // Returns true once a reply (or error reply) has been sent here; a member it does not know
  // returns false.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QVariantList args = message.arguments();
    const QString& member = message.member();
    const bool on_item = message.path() == kItemPath;
    auto reply = [&](const QVariantList& out) {
      connection.send(message.createReply(out));
      return true;
    };
    auto fail = [&](const QString& why) {
      connection.send(message.createErrorReply(QDBusError::InvalidArgs, why));
      return true;
    };
    // On either path `Set` and any other member fail, as every property is read-only.
    if (message.interface() == kProperties) {
      const QVariantMap properties = on_item ? item_property_map() : menu_property_map();
      if (member == QLatin1String("GetAll")) return reply({properties});
      // `Get` receives the interface name and the property name; only the name is used, since the
      // path already picked the map.
      if (member == QLatin1String("Get") && args.size() == 2) {
        auto it = properties.find(args[1].toString());
        if (it == properties.end()) return fail(QStringLiteral("no such property"));
        return reply({QVariant::fromValue(QDBusVariant(*it))});
      }
      return fail(QStringLiteral("read-only properties"));
    }
    if (on_item) {
      // Both calls reach `on_activate` with the host's x and y; the callback that shell_qt passes
      // ignores them and pops the menu up at the cursor.
      if (member == QLatin1String("Activate") || member == QLatin1String("ContextMenu")) {
        if (on_activate && args.size() == 2) on_activate(args[0].toInt(), args[1].toInt());
        return reply({});
      }
      // Accepted with an empty reply so hosts get no error; they do nothing.
      if (member == QLatin1String("SecondaryActivate") || member == QLatin1String("Scroll") ||
          member == QLatin1String("ProvideXdgActivationToken"))
        return reply({});
      return false;
    }
    // Only parentId is read from the arguments.
    if (member == QLatin1String("GetLayout") && !args.isEmpty())
      return reply({revision, QVariant::fromValue(layout(args[0].toInt()))});
    if (member == QLatin1String("GetGroupProperties") && !args.isEmpty()) {
      const QList<QAction*> items = actions();
      QList<int> ids = qdbus_cast<QList<int>>(args[0]);
      // An empty list of ids asks for every item, numbered 1..n.
      if (ids.isEmpty())
        for (int i = 1; i <= items.size(); ++i) ids.append(i);
      QList<MenuItemProperties> out;
      // Unknown ids are left out of the reply, not reported as errors.
      for (int id : ids)
        if (id >= 1 && id <= items.size()) out.append({id, item_properties(items[id - 1])});
      return reply({QVariant::fromValue(out)});
    }
    if (member == QLatin1String("GetProperty") && args.size() == 2) {
      // Goes through `layout`, so an id outside 1..n reads the root's properties, whose only one
      // is children-display.
      const MenuLayout item = layout(args[0].toInt());
      return reply({QVariant::fromValue(QDBusVariant(item.properties.value(args[1].toString())))});
    }
    if (member == QLatin1String("Event") && args.size() == 4) {
      if (!event(args[0].toInt(), args[1].toString())) return fail(QStringLiteral("no such menu item"));
      return reply({});
    }
    if (member == QLatin1String("EventGroup") && !args.isEmpty()) {
      QList<int> errors;
      // Each entry is (isvu), read field by field; data and timestamp are read only to move past
      // them, and the ids of missing items come back in the reply.
      const QDBusArgument events = args[0].value<QDBusArgument>();
      events.beginArray();
      while (!events.atEnd()) {
        int id = 0;
        QString event_id;
        QDBusVariant data;
        uint timestamp = 0;
        events.beginStructure();
        events >> id >> event_id >> data >> timestamp;
        events.endStructure();
        if (!event(id, event_id)) errors.append(id);
      }
      events.endArray();
      return reply({QVariant::fromValue(errors)});
    }
    // Always false: edits are announced at once through `LayoutUpdated`, so nothing needs
    // refreshing before the menu opens.
    if (member == QLatin1String("AboutToShow")) return reply({false});
    if (member == QLatin1String("AboutToShowGroup"))
      return reply({QVariant::fromValue(QList<int>{}), QVariant::fromValue(QList<int>{})});
    return false;
  }
};

// Order: both object paths first, then the service name, then registration with the watcher, so
// the watcher finds the objects when it asks.
StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, const QIcon& icon, const QString& tooltip, QMenu* menu,
                                       bool menu_on_click, std::function<void(int, int)> on_activate)
    : impl_(std::make_unique<Impl>(std::move(bus))) {
  register_types();
  // Process-wide count, so each item has its own service name: the second item of process 4242 is
  // "org.kde.StatusNotifierItem-4242-2".
  static int count = 0;
  Impl& d = *impl_;
  d.service = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++count);
  d.icon = icon;
  d.tooltip = tooltip;
  d.menu = menu;
  d.menu_on_click = menu_on_click;
  d.on_activate = std::move(on_activate);
  // SingleNode: only calls to this exact path come to the Impl, none for paths below it.
  d.bus.registerVirtualObject(kItemPath, &d, QDBusConnection::SingleNode);
  d.bus.registerVirtualObject(kMenuPath, &d, QDBusConnection::SingleNode);
  d.bus.registerService(d.service);
  // A host that starts again (or a watcher that takes over) learns of us anew.
  d.watcher = new QDBusServiceWatcher(kWatcher, d.bus, QDBusServiceWatcher::WatchForRegistration);
  // Captures the Impl by reference, which stays valid because the Impl deletes the watcher before
  // anything else of it goes.
  QObject::connect(d.watcher, &QDBusServiceWatcher::serviceRegistered, d.watcher, [&d] { d.register_with_watcher(); });
  d.register_with_watcher();
}

StatusNotifierItem::~StatusNotifierItem() = default;

// `NewIcon` carries no data: hosts read IconPixmap again, which `item_property_map` converts anew
// from the stored icon.
void StatusNotifierItem::set_icon(const QIcon& icon) {
  impl_->icon = icon;
  impl_->signal(kItemPath, kItemInterface, QStringLiteral("NewIcon"));
}

// Parent 0 tells hosts the whole layout changed; they then call `GetLayout` again and get the new
// revision.
void StatusNotifierItem::menu_changed() {
  ++impl_->revision;
  impl_->signal(kMenuPath, kMenuInterface, QStringLiteral("LayoutUpdated"), {impl_->revision, 0});
}

}  // namespace platform::qt
