// The user's Secret Service (gnome-keyring, KWallet, KeePassXC...) through
// libsecret. Items carry the setting's key and the agent folder they belong
// to, so two agent folders of one user never share a value. Nothing here ever
// prompts the user: a locked keyring is reported, not unlocked.
#include "core/SecretStore.h"

#include <mutex>

#include <libsecret/secret.h>

#include "core/BrillResources.h"
#include "core/BrillTypes.h"
#include "core/BrillUtils.h"

namespace orvn {

namespace {

// Owns the error a libsecret call may leave behind and frees it on every way out, exceptions
// included.
struct GErrorPtr {
    GError* e = nullptr;
    ~GErrorPtr()
    {
        if (e)
            g_error_free(e);
    }
    GError** out()
    {
        // GLib wants an empty GError pointer before each call, so an earlier error is freed first
        // and one GErrorPtr can serve several calls.
        if (e) {
            g_error_free(e);
            e = nullptr;
        }
        return &e;
    }
    std::string Text() const { return e && e->message ? e->message : "unknown error"; }
};

// Holds one GObject reference. It takes over the reference it is given without adding one, and
// copying is barred because two holders would both release it.
template <typename T> struct GObjectPtr {
    T* p = nullptr;
    GObjectPtr() = default;
    explicit GObjectPtr(T* v) : p(v) {}
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }
    void reset(T* v = nullptr)
    {
        if (p)
            g_object_unref(p);
        p = v;
    }
    explicit operator bool() const { return p != nullptr; }
};

// Releases the reference held by each item as well as the list itself. A null list is simply an
// empty one.
struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct AttributesPtr {
    GHashTable* table = nullptr;
    ~AttributesPtr()
    {
        if (table)
            g_hash_table_unref(table);
    }
};

// Holds one reference to a secret value. The bytes that secret_value_get hands out belong to that
// value, so they must be copied before this goes out of scope.
struct ValuePtr {
    SecretValue* v = nullptr;
    ~ValuePtr()
    {
        if (v)
            secret_value_unref(v);
    }
};

// The schema name is part of what a search matches, so changing it would hide the items stored so
// far. The name string is static because the schema keeps only a pointer to its characters.
const SecretSchema& SettingSchema()
{
    static const std::string name =
        "org." + AsciiLower(ORVNSHORTCOMPANYNAME) + "." + AsciiLower(ORVNINTERNALNAME) + ".Setting";
    static const SecretSchema schema = {
        name.c_str(),
        SECRET_SCHEMA_NONE,
        {
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return schema;
}

// Errors that mean the service went away (it stopped, the bus closed).
bool IsGoneError(const GError* e)
{
    if (!e)
        return false;
    // Error codes are only unique within their domain, so the domain is compared before the code.
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
        }
    }
    return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

// Get, Set and Delete each lock, borrow the cached connection from Service and address items by
// the same attributes. Get reports trouble through the result's State, while the other two throw.
class LibSecretStore : public SecretStore {
public:
    ~LibSecretStore() override = default;

    TSecretResult Get(const std::string& key) override
    {
        // Service and Drop use service_ without locking, so the lock is held for the whole call,
        // bus traffic included.
        std::lock_guard<std::mutex> lock(mutex_);
        TSecretResult result;
        GErrorPtr err;
        SecretService* service = Service(err);
        if (!service) {
            result.State = TSecretResult::NoService;
            result.Error = NoServiceText(err);
            return result;
        }
        AttributesPtr attrs{Attributes(key)};
        ItemList items;
        // Asks for every match, not just the first, and for the secrets along with them. The
        // unlock flag is left out, which keeps the search from prompting.
        items.list = secret_service_search_sync(service, &SettingSchema(), attrs.table,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, err.out());
        if (err.e) {
            result.State = IsGoneError(err.e) ? TSecretResult::NoService : TSecretResult::Failed;
            result.Error = "Cannot search the secret store: " + err.Text();
            // Any search error drops the connection here, whereas Set and Delete go through Drop
            // and keep it when the service still answers.
            service_.reset();
            return result;
        }
        if (!items.list) {
            result.State = TSecretResult::NotFound;
            return result;
        }
        // Copies may lie in several keyrings, so the first readable one wins. With a locked copy
        // followed by an unlocked one, the second is used; Locked is answered only when all of
        // them are locked.
        SecretItem* unlocked = nullptr;
        for (GList* l = items.list; l && !unlocked; l = l->next)
            if (!secret_item_get_locked(SECRET_ITEM(l->data)))
                unlocked = SECRET_ITEM(l->data);
        if (!unlocked) {
            result.State = TSecretResult::Locked;
            result.Error = "The keyring that holds the setting \"" + key + "\" is locked.";
            return result;
        }
        ValuePtr value{secret_item_get_secret(unlocked)};
        // The search can return an item without its secret, so it is loaded once more explicitly
        // before giving up.
        if (!value.v) {
            if (!secret_item_load_secret_sync(unlocked, nullptr, err.out()) || err.e) {
                result.State = TSecretResult::Failed;
                result.Error = "Cannot read the setting \"" + key + "\" from the secret store: " + err.Text();
                return result;
            }
            value.v = secret_item_get_secret(unlocked);
        }
        if (!value.v) {
            result.State = TSecretResult::Failed;
            result.Error = "The secret store gave no value for the setting \"" + key + "\".";
            return result;
        }
        gsize length = 0;
        const gchar* data = secret_value_get(value.v, &length);
        result.State = TSecretResult::Found;
        // Copied by length, so zero bytes inside the value survive. An empty secret still counts
        // as Found, with an empty Value.
        result.Value.assign(data ? data : "", data ? length : 0);
        return result;
    }

    void Set(const std::string& key, const std::string& value) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        GErrorPtr err;
        SecretService* service = Service(err);
        if (!service)
            throw Exception(NoServiceText(err));
        GObjectPtr<SecretCollection> collection(
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out()));
        if (err.e) {
            // Drop only inspects the error, so its text is still there for the message below.
            Drop(err.e);
            throw Exception("Cannot open the default keyring of the secret store: " + err.Text());
        }
        // No error and no collection means that the default alias points nowhere.
        if (!collection)
            throw Exception("The secret store has no default keyring to keep the setting \"" + key + "\" in.");
        // Checked before anything is created, so a locked keyring ends in this message.
        if (secret_collection_get_locked(collection.p))
            throw Exception("The default keyring of the secret store is locked; unlock it and try again.");

        AttributesPtr attrs{Attributes(key)};
        // The explicit size stores the value whole even when it contains zero bytes.
        ValuePtr secret{secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain")};
        const std::string label = ORVNPRODUCTNAME + " setting " + key;
        // Replace mode overwrites the item with the same attributes, so storing a key twice leaves
        // one item. The label is only for display in keyring tools and takes no part in lookups.
        GObjectPtr<SecretItem> item(secret_item_create_sync(collection.p, &SettingSchema(), attrs.table, label.c_str(),
            secret.v, SECRET_ITEM_CREATE_REPLACE, nullptr, err.out()));
        if (err.e || !item) {
            Drop(err.e);
            throw Exception("Cannot store the setting \"" + key + "\" in the secret store: " + err.Text());
        }
    }

    void Delete(const std::string& key) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        GErrorPtr err;
        SecretService* service = Service(err);
        if (!service)
            throw Exception(NoServiceText(err));
        AttributesPtr attrs{Attributes(key)};
        ItemList items;
        // Secrets are not loaded, since deleting needs only the items. An empty list passes
        // through both loops, so deleting an absent key succeeds.
        items.list =
            secret_service_search_sync(service, &SettingSchema(), attrs.table, SECRET_SEARCH_ALL, nullptr, err.out());
        if (err.e) {
            Drop(err.e);
            throw Exception("Cannot search the secret store: " + err.Text());
        }
        // Either every copy goes or none does.
        for (GList* l = items.list; l; l = l->next)
            if (secret_item_get_locked(SECRET_ITEM(l->data)))
                throw Exception("The keyring that holds the setting \"" + key + "\" is locked; unlock it and try again.");
        for (GList* l = items.list; l; l = l->next) {
            if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, err.out()) || err.e) {
                Drop(err.e);
                throw Exception("Cannot remove the setting \"" + key + "\" from the secret store: " + err.Text());
            }
        }
    }

private:
    // A connection of our own (not libsecret's shared one), opened on first use
    // and dropped after a failure so that the next call tries afresh.
    SecretService* Service(GErrorPtr& err)
    {
        // On failure the pointer stays null and err holds the reason. The result is borrowed from
        // service_ and must not be released by the caller or used after a reset.
        if (!service_)
            service_.reset(secret_service_open_sync(
                SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, err.out()));
        return service_.p;
    }

    // Forgets the connection when the service is gone, or when a call failed without saying why.
    // Other errors, such as a refused request, keep it for the next call.
    void Drop(const GError* e)
    {
        if (!e || IsGoneError(e))
            service_.reset();
    }

    static std::string NoServiceText(const GErrorPtr& err)
    {
        return "No secret service (keyring) is available for this user: " + err.Text();
    }

    // Builds the lookup identity shared by all three operations; a change here makes existing
    // items unfindable. The table holds its own copies of both strings, and the caller must
    // release it. The closing nullptr ends the argument list.
    static GHashTable* Attributes(const std::string& key)
    {
        const std::string scope = AgentDirectory();
        return secret_attributes_build(&SettingSchema(), "key", key.c_str(), "scope", scope.c_str(), nullptr);
    }

    std::mutex mutex_;
    GObjectPtr<SecretService> service_;
};

} // namespace

// Creating the store does not contact the service; the first Get, Set or Delete does.
std::unique_ptr<SecretStore> CreateSecretStore() { return std::make_unique<LibSecretStore>(); }

} // namespace orvn
