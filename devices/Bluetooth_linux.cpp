// The paired devices from BlueZ: its ObjectManager on the system bus (GDBus).
#include "devices/Bluetooth.h"

#include <algorithm>
#include <cctype>

#include <gio/gio.h>

#include "core/AsciiCase.h"

namespace orvn {

namespace {

bool OffersSerialPort(GVariant* uuids)
{
    GVariantIter it;
    const gchar* uuid = nullptr;
    g_variant_iter_init(&it, uuids);
    // With "&s" the string still belongs to the array, so nothing is freed, not even on the early
    // return.
    while (g_variant_iter_next(&it, "&s", &uuid)) {
        if (g_ascii_strcasecmp(uuid, kSerialPortServiceUUID) == 0)
            return true;
    }
    return false;
}

// One org.bluez.Device1 property dictionary; false when the device is not
// paired or has no Serial Port service.
bool ReadDevice(GVariant* properties, TBTDeviceInfo& info)
{
    gboolean paired = FALSE;
    // The lookup also fails when the property is missing or is not a boolean; such a device counts
    // as not paired.
    if (!g_variant_lookup(properties, "Paired", "b", &paired) || !paired)
        return false;
    // Returns a reference of its own, or null when the property is missing, hence the guarded
    // unref below.
    GVariant* uuids = g_variant_lookup_value(properties, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY);
    const bool serial = uuids && OffersSerialPort(uuids);
    if (uuids)
        g_variant_unref(uuids);
    if (!serial)
        return false;
    const gchar* text = nullptr;
    // Name is preferred, and Alias is used only without it. The "&s" text points into properties
    // and must not outlive it.
    if (g_variant_lookup(properties, "Name", "&s", &text) || g_variant_lookup(properties, "Alias", "&s", &text))
        info.Name.SetValue(text);
    if (g_variant_lookup(properties, "Address", "&s", &text))
        info.Address.SetValue(BtAddressFormatToColons(AsciiUpper(text)));
    guint32 cls = 0;
    if (g_variant_lookup(properties, "Class", "u", &cls))
        info.ClassOfDevice.SetValue(cls);
    gboolean connected = FALSE;
    if (g_variant_lookup(properties, "Connected", "b", &connected))
        info.Connected.SetValue(connected != FALSE);
    // Set to false for each listed device; the pairing checked above only decides whether it is
    // listed.
    info.Remembered.SetValue(false);
    info.Authenticated.SetValue(false);
    return true;
}

} // namespace

// Failures on the bus are not reported: no bus, no answer or an error reply all give an empty
// array.
TJSONObject TBTDeviceManager::GetDevices()
{
    TJSONObject list = TJSONObject::array();
    GError* error = nullptr;
    // A connection of its own, closed again: nothing stays behind between lists.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return list;
    }
    // A message bus hands out a name before it routes calls; the MESSAGE_BUS_CONNECTION flag makes
    // GIO do that handshake.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return list;
    }
    // NO_AUTO_START keeps a mere listing from launching the Bluetooth service. A reply of another
    // type than the one given here comes back as an error with a null reply.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                                  "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kListTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply) {
        GVariant* objects = g_variant_get_child_value(reply, 0);
        GVariantIter it;
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_iter_init(&it, objects);
        // path is borrowed, but "@" hands out a new reference to interfaces on each pass, so the
        // loop body has to release it.
        while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            // Null for objects that are not devices, such as the adapters; they are skipped.
            GVariant* device = g_variant_lookup_value(interfaces, "org.bluez.Device1", G_VARIANT_TYPE_VARDICT);
            TBTDeviceInfo info;
            if (device && ReadDevice(device, info))
                list.push_back(info.ToJSON());
            if (device)
                g_variant_unref(device);
            g_variant_unref(interfaces);
        }
        g_variant_unref(objects);
        g_variant_unref(reply);
    }
    // The connection is private to this call, so it is closed before the last reference goes.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return list;
}

} // namespace orvn
