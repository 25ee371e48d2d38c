// The tray icon as a StatusNotifierItem with a dbusmenu menu, over sd-bus. See os_tray.h.
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "lib/fmt.h"
#include "lib/utf8.h"
#include "os/internal/os_bus.h"
#include "os/os_env.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_tray.h"

// Publishes two objects on the session bus, the icon and its menu, and turns the desktop's method
// calls on them into a small queue of events for the program. os_tray_create fills an OsTray, adds
// both vtables, takes a bus name and registers with the watcher, in that order. The same OsTray is
// the user pointer of both vtables, so getters read its texts directly and click handlers push
// into its ring. Incoming calls are answered while os_tray_poll processes the bus, so a program
// that stops polling leaves the desktop without replies.
static const char ITEM_PATH[] = "/StatusNotifierItem";
static const char ITEM_INTERFACE[] = "org.kde.StatusNotifierItem";
static const char MENU_PATH[] = "/MenuBar";
static const char MENU_INTERFACE[] = "com.canonical.dbusmenu";
static const char WATCHER_NAME[] = "org.kde.StatusNotifierWatcher";
static const char WATCHER_PATH[] = "/StatusNotifierWatcher";

// A character of one UTF-16 unit takes at most three UTF-8 bytes and one of two units takes four,
// so four bytes per unit plus the terminator means the unit limit is reached before the buffer is
// full.
enum { TOOLTIP_BYTES = 4 * OS_TRAY_TOOLTIP_UNITS + 1, ENTRY_BYTES = 256 };

// Both vtables hold this address as their user pointer, so the struct must not move or be freed
// while either slot is alive.
struct OsTray {
    sd_bus* bus;
    sd_bus_slot* item_slot;
    sd_bus_slot* menu_slot;
    char service[64];  // our well-known name on the bus
    char tooltip[TOOLTIP_BYTES];
    char entries[OS_TRAY_MAX_ENTRIES][ENTRY_BYTES];  // labels as dbusmenu reads them ('_' doubled)
    i32 entry_count;
    // Empty when read equals write; one place stays unused to tell full from empty, so it holds
    // OS_TRAY_RING - 1 events.
    OsTrayEvent ring[OS_TRAY_RING];
    i32 read, write;
};

static u32 g_tray_serial;  // names of this process's trays

// Copies the longest run of whole characters that fits both the UTF-16 unit limit and the buffer,
// and returns its length in bytes without the terminator. Null or invalid UTF-8 text gives an
// empty string; a capacity of 0 leaves out untouched.
u32 os_tray_tooltip_cut(const char* text, char* out, u32 capacity) {
    if (capacity) out[0] = 0;
    if (!text || !capacity) return 0;
    u32 length = cstr_len(text);
    if (!os_utf8_valid(text, length)) return 0;
    u32 bytes = 0, units = 0;
    while (bytes < length) {
        i32 cp;
        u32 step = utf8_decode(text, length, bytes, &cp);
        // Code points from U+10000 up need a surrogate pair in UTF-16: U+1F600 counts as two
        // units, U+20AC as one.
        u32 need = cp >= 0x10000 ? 2 : 1;
        // A character whose second unit would pass the limit is left out whole.
        if (units + need > OS_TRAY_TOOLTIP_UNITS || bytes + step + 1 > capacity) break;
        units += need;
        bytes += step;
    }
    memcpy(out, text, bytes);
    out[bytes] = 0;
    return bytes;
}

static void push_event(OsTray* tray, i32 kind, i32 value) {
    i32 next = (tray->write + 1) % OS_TRAY_RING;
    if (next == tray->read) return;  // full: the event is dropped
    tray->ring[tray->write] = {kind, value};
    tray->write = next;
}

// ---- The item ----

static int on_activate(sd_bus_message* m, void* user, sd_bus_error*) {
    // The click's screen coordinates are not read; the event's value is 0.
    push_event((OsTray*)user, OS_TRAY_EVENT_CLICK, 0);
    return sd_bus_reply_method_return(m, "");
}

// An empty reply completes the call without queueing an event; a method missing from the vtable
// would give the caller an error instead.
static int on_ignored(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
}

// One getter serves the item's five string properties and tells them apart by name. Title and Id
// are read from the tray at each request, so a changed tooltip needs no new publishing.
static int get_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* user,
                    sd_bus_error*) {
    OsTray* tray = (OsTray*)user;
    const char* value = "";
    if (cstr_eq(property, "Category")) value = "ApplicationStatus";
    if (cstr_eq(property, "Id")) value = tray->service;
    if (cstr_eq(property, "Title")) value = tray->tooltip;
    if (cstr_eq(property, "Status")) value = "Active";
    // The desktop's generic program icon, as the tray shows for a program without its own.
    if (cstr_eq(property, "IconName")) value = "application-x-executable";
    return sd_bus_message_append(reply, "s", value);
}

// The 0 is the element count of the pixmap array, so no pixmap arguments follow it and the next
// argument is already the title.
static int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* user,
                       sd_bus_error*) {
    // (icon name, icon pixmaps, title, description)
    return sd_bus_message_append(reply, "(sa(iiay)ss)", "", 0, ((OsTray*)user)->tooltip, "");
}

// An object path can't be an empty string on D-Bus, so a tray without entries names a path where
// it has no object.
static int get_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* user, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", ((OsTray*)user)->entry_count ? MENU_PATH : "/NO_DBUSMENU");
}

static int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}

// Each offset is 0, so getters receive the OsTray itself. The CONST flag promises that a value
// stays the same while the object is published; Title and ToolTip lack it because
// os_tray_set_tooltip changes them.
static const sd_bus_vtable ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("Status", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", get_text, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tooltip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", get_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", on_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_VTABLE_END,
};

// ---- The menu: a root (id 0) with one level of entries (ids 1000 + index) ----

static bool entry_known(const OsTray* tray, i32 id) {
    // This check also guards the index into entries. With three entries, ids 1000 to 1002 pass,
    // while 1003 and the root's 0 do not.
    return id >= OS_TRAY_MENU_ID_BASE && id < OS_TRAY_MENU_ID_BASE + tray->entry_count;
}

// The a{sv} properties of one menu item.
static int append_properties(sd_bus_message* m, const OsTray* tray, i32 id) {
    // The id must be 0 or pass entry_known, since it is used as an array index below without a
    // check. The number after the signature counts the pairs; each pair is a key, the variant's
    // type and the value.
    if (id == 0) return sd_bus_message_append(m, "a{sv}", 1, "children-display", "s", "submenu");
    return sd_bus_message_append(m, "a{sv}", 3, "label", "s", tray->entries[id - OS_TRAY_MENU_ID_BASE], "enabled", "b",
                                 1, "visible", "b", 1);
}

// One layout node (ia{sv}av): the item, and for the root its entries when depth allows.
static int append_node(sd_bus_message* m, const OsTray* tray, i32 id, i32 depth) {
    // Each step runs only while r is not negative, so the first failure falls through to the end
    // and the caller drops the half-built message.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = append_properties(m, tray, id);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    // Any depth but 0 adds the entries, including -1 for all levels. The recursive call passes an
    // entry's id and depth 0, so it ends after one level.
    for (i32 i = 0; r >= 0 && id == 0 && depth != 0 && i < tray->entry_count; i++) {
        // The children array has type av, so each child struct is wrapped in a variant of its own.
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = append_node(m, tray, OS_TRAY_MENU_ID_BASE + i, 0);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

static int on_get_layout(sd_bus_message* m, void* user, sd_bus_error* error) {
    OsTray* tray = (OsTray*)user;
    i32 parent, depth;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    if (parent != 0 && !entry_known(tray, parent))
        return sd_bus_error_set(error, "com.canonical.dbusmenu.Error.UnknownId", "no such menu item");
    // Starts as null so that the unref below is harmless when creating the reply fails. The number
    // of children varies, so the reply is built step by step.
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", 1u);  // the layout never changes: one revision
    if (r >= 0) r = append_node(reply, tray, parent, depth);
    // With a null bus, sd-bus sends on the bus the message belongs to. The unref then drops only
    // this function's reference.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

static int on_get_group_properties(sd_bus_message* m, void* user, sd_bus_error*) {
    OsTray* tray = (OsTray*)user;
    const void* ids;
    size_t size;
    // ids points into the message's own memory and is valid only while m is; size is in bytes, so
    // 12 means three ids.
    int r = sd_bus_message_read_array(m, 'i', &ids, &size);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (size_t i = 0; r >= 0 && i < size / sizeof(i32); i++) {
        i32 id = ((const i32*)ids)[i];
        // An unknown id is left out of the reply and the others are still answered, where
        // GetLayout fails the whole call.
        if (id != 0 && !entry_known(tray, id)) continue;
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(reply, "i", id);
        if (r >= 0) r = append_properties(reply, tray, id);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

static int on_get_property(sd_bus_message* m, void* user, sd_bus_error* error) {
    OsTray* tray = (OsTray*)user;
    i32 id;
    const char* name;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    if (entry_known(tray, id) && cstr_eq(name, "label"))
        return sd_bus_reply_method_return(m, "v", "s", tray->entries[id - OS_TRAY_MENU_ID_BASE]);
    return sd_bus_error_set(error, "com.canonical.dbusmenu.Error.UnknownProperty", "no such property");
}

// One event of Event or EventGroup: a click on an entry becomes a menu event.
static int read_event(sd_bus_message* m, OsTray* tray) {
    // Reads all four fields whatever the event is, because on_event_group can leave the struct
    // only once its contents are consumed.
    i32 id;
    const char* event_id;
    u32 timestamp;
    int r = sd_bus_message_read(m, "is", &id, &event_id);
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
    // Id 1002 becomes menu event value 2, the index in the entries given to os_tray_create. Other
    // event kinds and unknown ids are read and dropped without an error.
    if (r >= 0 && cstr_eq(event_id, "clicked") && entry_known(tray, id))
        push_event(tray, OS_TRAY_EVENT_MENU, id - OS_TRAY_MENU_ID_BASE);
    return r;
}

static int on_event(sd_bus_message* m, void* user, sd_bus_error*) {
    int r = read_event(m, (OsTray*)user);
    return r < 0 ? r : sd_bus_reply_method_return(m, "");
}

static int on_event_group(sd_bus_message* m, void* user, sd_bus_error*) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // Entering returns 1 for a further struct, 0 at the end of the array and a negative number on
    // failure. Events read before a failure stay in the ring.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
        r = read_event(m, (OsTray*)user);
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r < 0 ? r : sd_bus_reply_method_return(m, "ai", 0);
}

static int on_about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);  // nothing to update
}

static int on_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
    // Each 0 is the length of one of the two arrays, so both are sent empty.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

// The last return serves whatever name has no branch above, so a property added to MENU_VTABLE
// needs its own branch or it is answered with an array of strings.
static int get_menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                             sd_bus_error*) {
    if (cstr_eq(property, "Version")) return sd_bus_message_append(reply, "u", 3u);
    if (cstr_eq(property, "TextDirection")) return sd_bus_message_append(reply, "s", "ltr");
    if (cstr_eq(property, "Status")) return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

// The properties are all constant and the labels are set before this table is published, so its
// handlers only read the entries; the event handlers write nothing but the ring.
static const sd_bus_vtable MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", get_menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", on_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", on_get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", on_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", on_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", on_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", on_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", on_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// ---- Lifecycle ----

// A menu label: the text with '_' doubled (dbusmenu reads a single one as a mnemonic), "?" for
// text that is not UTF-8, cut at a character boundary to fit.
static void set_label(char* out, const char* text) {
    u32 length = text ? cstr_len(text) : 0;
    if (!text || !os_utf8_valid(text, length)) text = "?", length = 1;
    u32 n = 0;
    for (u32 i = 0; i < length;) {
        u32 step = utf8_next(text, length, i) - i;
        u32 need = text[i] == '_' ? 2 : step;
        // Room for both underscores is checked together, so the cut never leaves half a pair that
        // would read as a mnemonic. Of a text of underscores 127 fit, as 254 bytes; the next would
        // need 257 with the terminator.
        if (n + need + 1 > ENTRY_BYTES) break;
        if (text[i] == '_') out[n++] = '_';
        memcpy(out + n, text + i, step);
        n += step;
        i += step;
    }
    out[n] = 0;
}

// Asks the watcher whether a host shows items, then registers ours. 0, or the failure's text.
static const char* register_item(OsTray* tray) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int host = 0;
    // Properties.Get returns its value inside a variant, which has to be entered before the
    // boolean can be read.
    int r = os_bus_call_method(tray->bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get", &error,
                               &reply, "ss", WATCHER_NAME, "IsStatusNotifierHostRegistered");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'v', "b");
    if (r >= 0) r = sd_bus_message_read(reply, "b", &host);
    sd_bus_message_unref(reply);
    // Freeing also resets the error to its empty state, so the second call can use it again.
    sd_bus_error_free(&error);
    if (r < 0) return "no status notifier watcher on the session bus";
    if (!host) return "no status notifier host is registered";
    // The watcher is given only the bus name, so the tray must already own that name and have its
    // object at ITEM_PATH.
    r = os_bus_call_method(tray->bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem", &error,
                           nullptr, "s", tray->service);
    sd_bus_error_free(&error);
    return r < 0 ? "the status notifier watcher refused the item" : nullptr;
}

OsTray* os_tray_create(const char* tooltip, const char* const* entries, u32 count) {
    OsTray* tray = (OsTray*)os_alloc(sizeof(OsTray));  // zeroed
    if (!tray) return nullptr;
    os_tray_tooltip_cut(tooltip, tray->tooltip, sizeof tray->tooltip);
    // The count is compared as unsigned before the cast, so a huge one is clamped and can't turn
    // into a negative i32.
    tray->entry_count = entries ? (i32)(count < (u32)OS_TRAY_MAX_ENTRIES ? count : (u32)OS_TRAY_MAX_ENTRIES) : 0;
    for (i32 i = 0; i < tray->entry_count; i++) set_label(tray->entries[i], entries[i]);
    // The first tray of process 4321 becomes org.kde.StatusNotifierItem-4321-1. The atomic add
    // gives trays made on different threads different names.
    fmt_buf(tray->service, sizeof tray->service, "org.kde.StatusNotifierItem-%-%",
            FMT_ARGS((u32)getpid(), __atomic_add_fetch(&g_tray_serial, 1u, __ATOMIC_RELAXED)));

    const char* failure = nullptr;
    // Both objects are added before the name is requested, so whoever sees the name appear finds
    // them in place.
    if (sd_bus_open_user(&tray->bus) < 0) {
        failure = "no session bus";
    } else if (sd_bus_add_object_vtable(tray->bus, &tray->item_slot, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, tray) <
                   0 ||
               sd_bus_add_object_vtable(tray->bus, &tray->menu_slot, MENU_PATH, MENU_INTERFACE, MENU_VTABLE, tray) <
                   0 ||
               !os_bus_request_name(tray->bus, tray->service)) {
        failure = "the item could not be published on the session bus";
    } else {
        failure = register_item(tray);
    }
    if (failure) {
        QV_LOG_WARN("os", "os_tray_create: no tray icon: %", failure);
        // Works on a half-made tray: the memory started zeroed, so whatever was not reached is
        // null, and sd-bus accepts null in its unref calls.
        os_tray_destroy(tray);
        return nullptr;
    }
    return tray;
}

// The new text is stored first because the signals carry no value: a host reads the properties
// again and gets the current buffer. Title and ToolTip share that buffer, hence two signals. Null
// or invalid text clears it.
void os_tray_set_tooltip(OsTray* tray, const char* tooltip) {
    if (!tray) return;
    os_tray_tooltip_cut(tooltip, tray->tooltip, sizeof tray->tooltip);
    sd_bus_emit_signal(tray->bus, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", "");
    sd_bus_emit_signal(tray->bus, ITEM_PATH, ITEM_INTERFACE, "NewTitle", "");
    // Writes the signals out now; otherwise they could wait in the connection's queue until the
    // next poll.
    sd_bus_flush(tray->bus);
}

bool os_tray_poll(OsTray* tray, OsTrayEvent* out) {
    if (!tray || !out) return false;
    // Runs until nothing is pending (0) or the connection fails (negative). Either way, events
    // already in the ring are still handed out, one per call, so callers repeat until false.
    while (sd_bus_process(tray->bus, nullptr) > 0) {
    }
    if (tray->read == tray->write) return false;
    *out = tray->ring[tray->read];
    tray->read = (tray->read + 1) % OS_TRAY_RING;
    return true;
}

void os_tray_destroy(OsTray* tray) {
    if (!tray) return;
    // Leaving the bus takes the item's name away, which tells the watcher that the item is gone.
    sd_bus_slot_unref(tray->item_slot);
    // Both slots go before the memory does, so no handler can be called with a freed tray.
    sd_bus_slot_unref(tray->menu_slot);
    sd_bus_flush_close_unref(tray->bus);
    os_free(tray, sizeof(OsTray));
}
