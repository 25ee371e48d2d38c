// The installer tests' shared pieces: the store's record types registered once, a temporary
// install root, small file helpers, and the log lines of one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/store/engine_store.h"
#include "engine_store_types_once.h"
#include "lib/data/reflect.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/tls_test_certs.h"
#include "store_test_util.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

inline void store_write(const std::string& path, const std::string& bytes) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) os_directory_create(path.substr(0, slash).c_str());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string store_read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool store_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs a program to its end: its exit code, -1 when it did not start.
inline i32 store_run_to_end(const std::vector<std::string>& args, const OsEnvPair* env) {
    const char* argv[16] = {};
    for (size_t i = 0; i < args.size(); i++) argv[i] = args[i].c_str();
    OsProcessDesc d = {};
    d.argv = argv;
    d.env_pairs = env;
    d.env_count = env ? 1 : 0;
    OsProcess child = os_process_start_ex(&d);
    i32 code = -1;
    if (child.pid) store_pump([&] { return (u32)!os_process_poll(&child, &code); });
    os_process_close(&child);
    return code;
}

// strace stops a program at the n-th call of its choice (inject=...:signal=KILL:when=n).
inline const char* const store_strace = "/usr/bin/strace";

// A machine without strace, or one that forbids tracing (no ptrace in its sandbox), cannot run
// the tests that kill a program part way.
inline bool store_can_trace() {
    return store_exists(store_strace) &&
           store_run_to_end({store_strace, "-qq", "-o", "/dev/null", "/bin/true"}, nullptr) == 0;
}

inline std::string store_manifest_text(const std::string& version, const std::string& mode = "",
                                       const std::string& platform = "linux") {
    return "type QvSdkManifest\nversion 1\n---\nversion " + version + "\ngit_sha abc123\nbuilt_at 2026-12-01\n" +
           "platform " + platform + "\n" + (mode.empty() ? "" : "mode " + mode + "\n");
}

// A receipt listing files (and prune folders); installed_bytes is left out when 0.
inline std::string store_receipt_text(const std::string& name, const std::vector<std::string>& files,
                                      const std::vector<std::string>& prune = {}, u64 installed = 0) {
    std::string t = "type QvComponentReceipt\nversion 1\n---\nname " + name + "\nversion 1.2\ngit_sha abc\n";
    auto list = [&](const char* field, const std::vector<std::string>& items) {
        if (items.empty()) return;
        t += std::string(field) + " " + std::to_string(items.size());
        for (const std::string& f : items) t += " \"" + f + "\"";
        t += "\n";
    };
    list("files", files);
    list("prune_dirs", prune);
    if (installed) t += "installed_bytes " + std::to_string(installed) + "\n";
    return t;
}

// A fresh install root in a temporary folder, removed with the test.
struct StoreRoot : TestTempDir {
    StoreRoot() : TestTempDir("qv-store-root") {
        store_register_types();
        EXPECT_FALSE(path.empty());
    }
    std::string at(const std::string& rel) const { return path + "/" + rel; }
    // Entries of the trash folder.
    std::vector<std::string> trash() const { return entries(".trash", true); }
    // Folders of the staging folder: none once the jobs have ended.
    std::vector<std::string> staging() const { return entries(".staging", false); }
    std::vector<std::string> entries(const std::string& rel, bool with_files) const {
        std::vector<std::string> out;
        TestArena a;
        OsPathList d = os_list_dirs(at(rel).c_str(), a.get());
        for (u32 i = 0; i < d.count; i++) out.push_back(d.paths[i]);
        OsPathList f = with_files ? os_list_files(at(rel).c_str(), "", a.get()) : OsPathList{};
        for (u32 i = 0; i < f.count; i++) out.push_back(f.paths[i]);
        return out;
    }
};

// Whether a line logged at or after index `from` holds the text.
inline bool store_logged_after(const TestLogCapture& log, size_t from, const std::string& text) {
    for (size_t i = from; i < log.lines.size(); i++)
        if (log.lines[i].message.find(text) != std::string::npos) return true;
    return false;
}

inline bool store_logged(const TestLogCapture& log, const std::string& text) {
    return store_logged_after(log, 0, text);
}

inline bool store_sh(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// An Ed25519 key of OpenSSL's, the independent signer of catalogs: signs files with
// `openssl pkeyutl -sign` and gives its raw 32-byte public key.
struct StoreSigner {
    std::string dir;
    u8 public_key[32] = {};
    bool ok = false;
    explicit StoreSigner(const std::string& folder) : dir(folder) {
        os_directory_create(dir.c_str());
        ok = store_sh("openssl genpkey -algorithm ed25519 -out " + dir + "/key.pem") &&
             store_sh("openssl pkey -in " + dir + "/key.pem -pubout -outform DER -out " + dir + "/pub.der");
        std::string der = store_read(dir + "/pub.der");
        ok = ok && der.size() == 44;
        if (ok) memcpy(public_key, der.data() + 12, 32);
    }
    // Writes "<file>.sig": the signature in standard base64 and a CR LF.
    bool sign(const std::string& file) {
        return store_sh("openssl pkeyutl -sign -rawin -inkey " + dir + "/key.pem -in " + file + " -out " + file +
                        ".bin") &&
               store_sh("openssl base64 -A -in " + file + ".bin -out " + file + ".b64") &&
               (store_write(file + ".sig", store_read(file + ".b64") + "\r\n"), true);
    }
};

struct StorePack {
    std::string name;
    std::string url;
    std::string sha512;
    u64 size;
    bool required;
};

inline std::string store_catalog_text(const std::string& version, const std::vector<StorePack>& packs) {
    std::string t = "type QvReleasesManifest\nversion 1\n---\nkey_id test-key\nreleases 1\n  version " + version +
                    "\n  platform linux\n  git_sha abc\n  built_at 2026-12-01\n  components " +
                    std::to_string(packs.size()) + "\n";
    for (size_t i = 0; i < packs.size(); i++) {
        const StorePack& p = packs[i];
        if (i) t += "\n";
        t += "    name " + p.name + "\n    url \"" + p.url + "\"\n    sha512 " + p.sha512 + "\n    size_bytes " +
             std::to_string(p.size) + "\n    required " + (p.required ? "true" : "false") + "\n";
    }
    return t;
}

// One entry of a pack built with Python's zipfile. mode: Unix mode bits (0o120777 makes a link
// whose target is the content). A '\x01' in the name becomes a 0 byte in the archive's tables
// (zipfile itself cuts names at a 0), a '\x03' the byte 0xFF (zipfile would write that letter
// as UTF-8).
struct StoreEntry {
    std::string name;
    std::string content;
    u32 mode = 0100644;
};

inline bool store_make_pack(const std::string& path, const std::vector<StoreEntry>& entries) {
    std::string script = path + ".py";
    std::string py =
        "import sys, zipfile, io\n"
        "out = io.BytesIO()\n"
        "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n";
    for (size_t i = 0; i < entries.size(); i++) {
        std::string n = std::to_string(i);
        py += "    i = zipfile.ZipInfo(open(sys.argv[1] + '.n" + n +
              "', 'rb').read().decode('latin-1'))\n"
              "    i.external_attr = " +
              std::to_string(entries[i].mode) +
              " << 16\n"
              "    i.compress_type = zipfile.ZIP_DEFLATED\n"
              "    z.writestr(i, open(sys.argv[1] + '.c" +
              n + "', 'rb').read())\n";
        store_write(path + ".n" + n, entries[i].name);
        store_write(path + ".c" + n, entries[i].content);
    }
    // Whole names are replaced, in both tables, so no compressed byte is touched.
    py +=
        "data = out.getvalue()\n"
        "for k in range(" +
        std::to_string(entries.size()) +
        "):\n"
        "    n = open(sys.argv[1] + '.n' + str(k), 'rb').read()\n"
        "    if b'\\x01' in n or b'\\x03' in n:\n"
        "        data = data.replace(n, n.replace(b'\\x01', b'\\x00').replace(b'\\x03', b'\\xff'))\n"
        "open(sys.argv[1], 'wb').write(data)\n";
    store_write(script, py);
    bool ok = store_sh("python3 " + script + " " + path);
    for (size_t i = 0; i < entries.size(); i++) {
        remove((path + ".n" + std::to_string(i)).c_str());
        remove((path + ".c" + std::to_string(i)).c_str());
    }
    remove(script.c_str());
    return ok;
}

inline std::string store_sha512_hex(const std::string& bytes) {
    u8 digest[64];
    char hex[129];
    sha512(bytes.data(), bytes.size(), digest);
    sha512_hex(digest, hex);
    return hex;
}

// The fake service over https (its certificate from the test CA named by SSL_CERT_FILE), serving
// catalogs and packs from a folder of the test; one per suite, reset before every test.
class StoreHttpsSuite : public ::testing::Test {
protected:
    static AccountFake* fake;
    TestTempDir files_folder;
    std::string files;  // the folder's path
    static void SetUpTestSuite() {
        TestCerts* certs = shared_test_certs();
        fake = certs ? account_fake_launch(certs->dir + "/leaf.pem", certs->dir + "/leaf.key") : nullptr;
    }
    static void TearDownTestSuite() { account_fake_end(&fake); }
    void SetUp() override {
        store_register_types();
        ASSERT_NE(fake, nullptr) << "the fake service did not start over https";
        fake->control("reset");
        ASSERT_TRUE(files_folder.make("qv-store-files"));
        files = files_folder.path;
        fake->control("files?dir=" + files);
    }
    std::string url(const std::string& rel) const { return fake->base + "/files/" + rel; }
    // The requests the fake saw for /files/ (their paths, in order).
    std::vector<std::string> file_requests() {
        std::string log = fake->control("log");
        std::vector<std::string> out;
        for (size_t at = 0; (at = log.find("\"path\": \"/files/", at)) != std::string::npos; at++) {
            size_t start = at + 9;
            out.push_back(log.substr(start, log.find('"', start) - start));
        }
        return out;
    }
};
inline AccountFake* StoreHttpsSuite::fake;
