// Export and import of the vault transfer file: the file format (pinned by a fixture that an
// independent Python builder reproduces), its header checks, bundle validation, and the merge
// into a vault, on small vaults in temporary directories.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/clock.hpp"
#include "platform/linux/key_protectors.hpp"
#include "vault/endpoints.hpp"
#include "vault/transfer.hpp"
#include "file_helpers.hpp"

namespace qf::vault::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "https://app.example";
constexpr std::string_view kOtherOrigin = "http://127.0.0.1:4321";
constexpr std::string_view kPassword = "correct horse";
// The cheapest cost the format admits, so that bundle tests stay fast.
constexpr KdfParams kCheap{8, 1, 1};

const fs::path kFixtures = fs::path(QF_SOURCE_DIR) / "tests" / "unit" / "fixtures";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using test::read_bytes;
using test::snapshot;
using test::write_bytes;

// Runs `command` with `input` on its standard input; its standard output.
std::string run(const std::string& command, std::string_view input) {
  const fs::path in = fs::temp_directory_path() / ("qf-transfer-in-" + std::to_string(::getpid()));
  write_bytes(in, crypto::as_bytes(input));
  FILE* pipe = ::popen((command + " < '" + in.string() + "'").c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (pipe) {
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  fs::remove(in);
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qf-transfer-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    source_ = make_store("source");
    target_ = make_store("target");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<VaultStore> make_store(const std::string& name) {
    return std::make_unique<VaultStore>(
        root_ / name, clock_,
        platform::make_user_file_protector({root_ / ("config-" + name), "machine-" + name, ::getuid()}));
  }

  void put_document(VaultStore& store, std::string_view origin, std::string_view name, const Json& data,
                    std::uint64_t base = 0) {
    auto body = parse_json_strict(dump_json(Json{{"name", name}, {"baseRevision", base}, {"data", data}}), "data");
    ASSERT_TRUE(body);
    ASSERT_TRUE(write_document(store, origin, *body));
  }
  void put_secret(VaultStore& store, std::string_view origin, std::string_view name, std::string_view value) {
    ASSERT_TRUE(write_secret(store, origin, Json{{"name", name}, {"value", value}, {"hosts", {"api.example"}}}));
  }
  Json document(VaultStore& store, std::string_view origin, std::string_view name) {
    auto text = read_document(store, origin, Json{{"name", name}});
    return text ? Json::parse(*text) : Json();
  }

  // Writes a document from the exact text of its data, as a page's request carries it.
  void put_document_text(VaultStore& store, std::string_view origin, std::string_view name, std::string_view data) {
    auto body = parse_json_strict(R"({"name":")" + std::string(name) + R"(","baseRevision":0,"data":)" +
                                      std::string(data) + "}",
                                  "data");
    ASSERT_TRUE(body) << data.substr(0, 40);
    ASSERT_TRUE(write_document(store, origin, *body)) << data.substr(0, 40);
  }
  // The exact text of a stored document's data.
  std::string document_text(VaultStore& store, std::string_view origin, std::string_view name) {
    auto text = read_document(store, origin, Json{{"name", name}});
    if (!text) return "(unreadable)";
    const std::string_view marker = R"(,"data":)";
    return text->substr(text->find(marker) + marker.size(), text->size() - text->find(marker) - marker.size() - 1);
  }

  // `bundle` sealed at the cheap cost into a file of the test's directory.
  fs::path sealed_file(std::string_view bundle, std::string_view password = kPassword) {
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 12> nonce{};
    auto bytes = seal_bundle(password, bundle, kCheap, salt, nonce);
    EXPECT_TRUE(bytes);
    const fs::path file = root_ / "bundle.qfvtx";
    write_bytes(file, *bytes);
    return file;
  }

  fs::path root_;
  ManualClock clock_;
  std::unique_ptr<VaultStore> source_;
  std::unique_ptr<VaultStore> target_;
};

// ---------------------------------------------------------------------------------------------
// The file

TEST(TransferFile, FixtureIsPinnedAndAnIndependentBuilderAgrees) {
  const std::string bundle = read_text(kFixtures / "transfer" / "bundle.json");
  const Bytes fixture = read_bytes(kFixtures / "transfer" / "sealed.qfvtx");
  const std::string password = "pässword 🐎";
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);

  auto sealed = seal_bundle(password, bundle, KdfParams{}, salt, nonce);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, fixture);
  EXPECT_EQ(open_bundle(password, fixture), bundle);

  // Argon2id and AES-256-GCM from other implementations build the same bytes, and open ours.
  const std::string tool = "/usr/bin/python3 '" + std::string(QF_SOURCE_DIR) + "/tests/tools/transfer_file.py' ";
  const std::string python = run(tool + "seal '" + password + "' 000102030405060708090a0b0c0d0e0f a0a1a2a3a4a5a6a7a8a9aaab", bundle);
  EXPECT_EQ(Bytes(python.begin(), python.end()), fixture);
  auto cheap = seal_bundle(password, bundle, KdfParams{64, 2, 4}, salt, nonce);
  ASSERT_TRUE(cheap);
  const fs::path file = fs::temp_directory_path() / ("qf-transfer-cheap-" + std::to_string(::getpid()));
  write_bytes(file, *cheap);
  EXPECT_EQ(run(tool + "open '" + password + "'", read_text(file)), bundle);
  fs::remove(file);
}

TEST(TransferFile, HeaderChecksBoundsAndAuthentication) {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  auto good = seal_bundle(kPassword, "{}", kCheap, salt, nonce);
  ASSERT_TRUE(good);
  ASSERT_TRUE(open_bundle(kPassword, *good));

  auto with = [&](std::size_t at, std::uint32_t value) {
    Bytes b = *good;
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    return b;
  };
  auto byte = [&](std::size_t at, std::uint8_t value) {
    Bytes b = *good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* what;
    Bytes file;
    std::string password;
    ErrorCode code;
  };
  const std::string pw(kPassword);
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes(good->begin(), good->begin() + 45), pw, ErrorCode::transfer_file_invalid},
      {"magic", byte(0, 'q'), pw, ErrorCode::transfer_file_invalid},
      {"version", byte(5, 2), pw, ErrorCode::transfer_file_invalid},
      {"memory above 256 MiB", with(6, 262145), pw, ErrorCode::transfer_file_invalid},
      {"memory below 8", with(6, 7), pw, ErrorCode::transfer_file_invalid},
      {"memory below 8 per lane", byte(14, 2), pw, ErrorCode::transfer_file_invalid},
      {"no iterations", with(10, 0), pw, ErrorCode::transfer_file_invalid},
      {"11 iterations", with(10, 11), pw, ErrorCode::transfer_file_invalid},
      {"no lanes", with(14, 0), pw, ErrorCode::transfer_file_invalid},
      {"5 lanes", with(14, 5), pw, ErrorCode::transfer_file_invalid},
      {"wrong password", *good, "correct horse!", ErrorCode::transfer_password_invalid},
      {"empty password", *good, "", ErrorCode::transfer_password_invalid},
      {"password over 1,024 bytes", *good, std::string(1025, 'a'), ErrorCode::transfer_password_invalid},
      {"a salt byte", byte(18, 1), pw, ErrorCode::transfer_password_invalid},
      {"a parameter within bounds", with(10, 2), pw, ErrorCode::transfer_password_invalid},
      {"a tag byte", byte(good->size() - 1, good->back() ^ 1), pw, ErrorCode::transfer_password_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_bundle(c.password, c.file), fail(c.code));
  }
}

TEST(TransferFile, PasswordRuleFileNameAndTexts) {
  EXPECT_TRUE(export_password_acceptable("пароль12"));  // 8 characters, 14 bytes
  EXPECT_FALSE(export_password_acceptable("пароль1"));
  EXPECT_FALSE(export_password_acceptable("🐎🐎🐎🐎🐎🐎🐎"));
  EXPECT_TRUE(export_password_acceptable(std::string(1024, 'a')));
  EXPECT_FALSE(export_password_acceptable(std::string(1025, 'a')));

  EXPECT_EQ(default_file_name(std::chrono::sys_days(std::chrono::year_month_day(
                                  std::chrono::year(2026), std::chrono::month(3), std::chrono::day(7))) +
                              std::chrono::hours(23)),
            "quillforge-vault-2026-03-07.qfvtx");
  EXPECT_EQ(too_short_text(Language::russian), "Нужно не меньше 8 символов.");
  EXPECT_EQ(summary_text(Language::english, ExportSummary{{2, 3, 4, 1}, 1}),
            "Exported 2 sites: 3 documents, 4 secrets, 1 client certificates.\n\n1 sites were not exported: they "
            "have not been opened since the agent was updated. Open them once and export again.");
  EXPECT_EQ(summary_text(Language::russian, ImportSummary{{1, 0, 2, 0}}),
            "Импортировано сайтов: 1. Документов: 0, секретов: 2, клиентских сертификатов: 0.");

  const std::vector<std::pair<ErrorCode, Text>> messages = {
      {ErrorCode::transfer_password_invalid, Text::wrong_password}, {ErrorCode::transfer_file_invalid, Text::bad_file},
      {ErrorCode::vault_full, Text::vault_full},         {ErrorCode::vault_key_unavailable, Text::key_unavailable},
      {ErrorCode::transfer_password_weak, Text::vault_error}, {ErrorCode::vault_corrupt, Text::vault_error},
  };
  for (const auto& [code, id] : messages)
    for (auto language : {Language::english, Language::russian})
      EXPECT_EQ(error_message(language, ApiError{code}), text(language, id));
  EXPECT_EQ(error_message(Language::english, ApiError{ErrorCode::vault_key_unavailable}),
            "The vault key is not available for this user.");
}

// ---------------------------------------------------------------------------------------------
// Export and import

TEST_F(TransferTest, ExportCarriesEverySiteAndImportMergesIt) {
  const std::string cert_pem = read_text(kFixtures / "tls" / "leaf-ec.pem");
  const std::string key_pem = read_text(kFixtures / "tls" / "key-ec-sec1.pem");
  put_document(*source_, kOrigin, "notes", Json{{"text", "héllo"}, {"n", 1.5}});
  put_document(*source_, kOrigin, "notes", Json::array({1, 2}), 1);
  put_document(*source_, kOrigin, "a", nullptr);
  put_secret(*source_, kOrigin, "Token", "s3cret");
  ASSERT_TRUE(write_certificate(*source_, kOrigin,
                                Json{{"name", "client"}, {"hosts", {"*.mtls.example"}}, {"certificatePem", cert_pem},
                                     {"keyPem", key_pem}}));
  put_secret(*source_, kOtherOrigin, "only", "value");
  ASSERT_TRUE(list_documents(*source_, "https://empty.example"));  // a site without any item
  // A directory that cannot be named: records but no origin record.
  fs::create_directory(root_ / "source" / std::string(64, 'f'));
  fs::copy_file(root_ / "source" / site_id(kOrigin) / "secrets.qfvt",
                root_ / "source" / std::string(64, 'f') / "secrets.qfvt");

  const fs::path file = root_ / "out" / "vault.qfvtx";
  fs::create_directory(root_ / "out");
  auto exported = export_vault(*source_, "password", file);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->counts, (Counts{2, 2, 2, 1}));
  EXPECT_EQ(exported->skipped, 1u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const Bytes bytes = read_bytes(file);
  ASSERT_GT(bytes.size(), kHeaderBytes);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 18),
            (Bytes{'Q', 'F', 'V', 'T', 'X', 1, 0, 0, 1, 0, 3, 0, 0, 0, 1, 0, 0, 0}));
  auto bundle = open_bundle("password", bytes);
  ASSERT_TRUE(bundle);
  const auto parsed = OrderedJson::parse(*bundle);
  EXPECT_EQ(parsed["format"], "quillforge-vault-export");
  EXPECT_EQ(parsed["createdAt"], "2026-01-01T00:00:00Z");
  // Sites by SiteId, documents by name, records as stored.
  ASSERT_EQ(parsed["sites"].size(), 2u);
  EXPECT_EQ(parsed["sites"][0]["origin"], site_id(kOrigin) < site_id(kOtherOrigin) ? kOrigin : kOtherOrigin);
  const auto& site = parsed["sites"][site_id(kOrigin) < site_id(kOtherOrigin) ? 0 : 1];
  EXPECT_EQ(dump_json(site["documents"]),
            R"([{"name":"a","updatedAt":"2026-01-01T00:00:00Z","data":null},)"
            R"({"name":"notes","updatedAt":"2026-01-01T00:00:00Z","data":[1,2]}])");
  EXPECT_EQ(dump_json(site["secrets"]),
            R"({"Token":{"value":"s3cret","hosts":["api.example"],"updatedAt":"2026-01-01T00:00:00Z"}})");
  EXPECT_EQ(site["certificates"]["client"]["keyPem"], key_pem);

  // Into a fresh vault on another "machine", later.
  clock_.advance(std::chrono::hours(24));
  auto imported = import_vault(*target_, "password", file);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->counts, (Counts{2, 2, 2, 1}));
  EXPECT_EQ(document(*target_, kOrigin, "notes"),
            Json::parse(R"({"name":"notes","revision":1,"updatedAt":"2026-01-02T00:00:00Z","data":[1,2]})"));
  EXPECT_EQ(load_site_secrets(*target_, kOrigin), load_site_secrets(*source_, kOrigin));
  EXPECT_EQ(load_site_secrets(*target_, kOtherOrigin), load_site_secrets(*source_, kOtherOrigin));
  EXPECT_EQ(load_site_certificates(*target_, kOrigin), load_site_certificates(*source_, kOrigin));

  // Again: every imported document one revision up; records keep their exported time; items the
  // file does not hold stay.
  put_document(*target_, kOrigin, "local", 7);
  put_secret(*target_, kOrigin, "mine", "kept");
  clock_.advance(std::chrono::hours(1));
  ASSERT_TRUE(import_vault(*target_, "password", file));
  EXPECT_EQ(document(*target_, kOrigin, "notes")["revision"], 2);
  EXPECT_EQ(document(*target_, kOrigin, "a")["revision"], 2);
  EXPECT_EQ(document(*target_, kOrigin, "local")["revision"], 1);
  auto secrets = load_site_secrets(*target_, kOrigin);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->at("Token").updated_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(secrets->at("mine").value, "kept");
}

TEST_F(TransferTest, DocumentsMoveByteForByte) {
  // Every shape the vault keeps exactly, up to the deepest nesting a document may have (its record
  // object is the first level).
  const std::vector<std::string> shapes = {
      "123456789012345678901234567890",
      "18446744073709551616",
      "1.10",
      "1E2",
      "-0",
      "1e-400",
      "1e400",
      "-1.5E+308",
      R"("\u00e9\/\n\ud83d\ude00 é")",
      R"({"z":1,"a":[true,false,null],"m":{},"\u00e9":"\"q\""})",
      "[ 1 ,\n\t2 ]",
      std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']'),
      R"({"a":)" + std::string(kMaxJsonDepth - 2, '[') + std::string(kMaxJsonDepth - 2, ']') + "}",
  };
  for (std::size_t i = 0; i < shapes.size(); ++i) put_document_text(*source_, kOrigin, "d" + std::to_string(i), shapes[i]);
  const fs::path file = root_ / "exact.qfvtx";
  ASSERT_TRUE(export_vault(*source_, "password", file));
  auto imported = import_vault(*target_, "password", file);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->counts.documents, shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i)
    EXPECT_EQ(document_text(*target_, kOrigin, "d" + std::to_string(i)), shapes[i]) << i;

  // A bundle laid out with spaces, as other writers make it, keeps each document's own text.
  ASSERT_TRUE(import_vault(*target_, kPassword, sealed_file(
      R"({ "format" : "quillforge-vault-export", "version" : 1, "createdAt" : "2026-01-01T00:00:00Z", )"
      R"("sites" : [ { "origin" : "https://app.example", "secrets" : {}, "certificates" : {}, )"
      R"("documents" : [ { "data" : [ 1.10 , {"b": 2, "a": 1} ] , "name" : "spaced", "updatedAt" : "x" } ] } ] })")));
  EXPECT_EQ(document_text(*target_, kOrigin, "spaced"), R"([ 1.10 , {"b": 2, "a": 1} ])");
}

TEST_F(TransferTest, UnknownMembersAreIgnoredAtEveryLevel) {
  const std::string cert_pem = dump_json(Json(read_text(kFixtures / "tls" / "leaf-ec.pem")));
  const std::string key_pem = dump_json(Json(read_text(kFixtures / "tls" / "key-ec-sec1.pem")));
  // Unknown members of any type and depth, one of them given twice, beside every known one.
  const std::string odd = R"("x":{"deep":[[{"k":1e400,"k":-0}]],"s":"\u00e9"},"x":[1,2,3])";
  const std::string bundle =
      R"({"format":"quillforge-vault-export",)" + odd + R"(,"version":1,"createdAt":"2026-01-01T00:00:00Z",)"
      R"("sites":[{)" + odd + R"(,"origin":"https://app.example","documents":[{"name":"n",)" + odd +
      R"(,"updatedAt":"2026-01-01T00:00:00Z","data":{"v":[1]}}],"secrets":{"t":{)" + odd +
      R"(,"value":"v","hosts":["api.example"],"updatedAt":"2026-01-01T00:00:00Z"}},"certificates":{"c":{)" + odd +
      R"(,"certificatePem":)" + cert_pem + R"(,"keyPem":)" + key_pem +
      R"(,"hosts":["mtls.example"],"subject":"CN=x","notAfter":null,"updatedAt":"2026-01-01T00:00:00Z"}}}],"tail":null})";
  auto imported = import_vault(*target_, kPassword, sealed_file(bundle));
  ASSERT_TRUE(imported) << bundle;
  EXPECT_EQ(imported->counts, (Counts{1, 1, 1, 1}));
  EXPECT_EQ(document_text(*target_, kOrigin, "n"), R"({"v":[1]})");
  auto secrets = load_site_secrets(*target_, kOrigin);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(*secrets, (SecretMap{{"t", {"v", {"api.example"}, "2026-01-01T00:00:00Z"}}}));
  auto certificates = load_site_certificates(*target_, kOrigin);
  ASSERT_TRUE(certificates);
  EXPECT_EQ(certificates->at("c").hosts, std::vector<std::string>{"mtls.example"});
}

TEST_F(TransferTest, AnEmptyVaultExportsAnEmptyBundle) {
  const fs::path file = root_ / "empty.qfvtx";
  auto exported = export_vault(*source_, "password", file);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->counts, Counts{});
  EXPECT_EQ(open_bundle("password", read_bytes(file)),
            R"({"format":"quillforge-vault-export","version":1,"createdAt":"2026-01-01T00:00:00Z","sites":[]})");
  auto imported = import_vault(*target_, "password", file);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->counts, Counts{});

  EXPECT_EQ(export_vault(*source_, "short", root_ / "weak.qfvtx"), fail(ErrorCode::transfer_password_weak));
  EXPECT_FALSE(fs::exists(root_ / "weak.qfvtx"));
  EXPECT_EQ(import_vault(*target_, "password", root_ / "missing.qfvtx"), fail(ErrorCode::vault_unavailable));
}

TEST_F(TransferTest, ARefusedFileChangesNothing) {
  put_document(*target_, kOrigin, "keep", 1);
  for (int i = 1; i <= 64; ++i) put_document(*target_, kOtherOrigin, "d" + std::to_string(i), i);
  const auto before = snapshot(root_ / "target");

  auto bundle = [](std::string_view sites) {
    return R"({"format":"quillforge-vault-export","version":1,"createdAt":"2026-01-01T00:00:00Z","sites":[)" +
           std::string(sites) + "]}";
  };
  auto site = [](std::string_view origin, std::string_view documents, std::string_view secrets = "{}") {
    return R"({"origin":")" + std::string(origin) + R"(","documents":[)" + std::string(documents) +
           R"(],"secrets":)" + std::string(secrets) + R"(,"certificates":{}})";
  };
  auto doc = [](std::string_view name) {
    return R"({"name":")" + std::string(name) + R"(","updatedAt":"2026-01-01T00:00:00Z","data":1})";
  };
  const std::string good = site(kOrigin, doc("keep"));
  std::string sixty_five_sites;
  for (int i = 0; i < 65; ++i)
    sixty_five_sites += (i ? "," : "") + site("https://s" + std::to_string(i) + ".example", "");
  const std::string secret = R"({"updatedAt":"2026-01-01T00:00:00Z","hosts":["api.example"],"value":)";
  auto data_doc = [](std::string_view data) {
    return R"({"name":"d","updatedAt":"2026-01-01T00:00:00Z","data":)" + std::string(data) + "}";
  };
  auto secrets_of = [&](std::size_t count, std::string_view hosts) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i)
      out += (i ? R"(,"s)" : R"("s)") + std::to_string(i) + R"(":{"value":"v","hosts":)" + std::string(hosts) +
             R"(,"updatedAt":"x"})";
    return out + "}";
  };
  std::string sixty_five_documents;
  for (int i = 0; i < 65; ++i) sixty_five_documents += (i ? "," : "") + doc("n" + std::to_string(i));
  std::string seventeen_hosts = "[";
  for (int i = 0; i < 17; ++i) seventeen_hosts += (i ? R"(,"h)" : R"("h)") + std::to_string(i) + R"(.example")";
  seventeen_hosts += "]";

  struct Case {
    const char* what;
    std::string bundle;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", ErrorCode::transfer_file_invalid},
      {"a member twice", R"({"format":"quillforge-vault-export","format":"x","version":1,"sites":[]})",
       ErrorCode::transfer_file_invalid},
      {"another format", R"({"format":"other","version":1,"createdAt":"x","sites":[]})",
       ErrorCode::transfer_file_invalid},
      {"version 2", R"({"format":"quillforge-vault-export","version":2,"createdAt":"x","sites":[]})",
       ErrorCode::transfer_file_invalid},
      {"65 sites", bundle(sixty_five_sites), ErrorCode::transfer_file_invalid},
      {"an upper-case document name", bundle(good + "," + site(kOtherOrigin, doc("Upper"))),
       ErrorCode::transfer_file_invalid},
      {"a document twice", bundle(site(kOtherOrigin, doc("a") + "," + doc("a"))), ErrorCode::transfer_file_invalid},
      {"a site twice", bundle(good + "," + good), ErrorCode::transfer_file_invalid},
      {"an origin with a path", bundle(site("https://app.example/", "")), ErrorCode::transfer_file_invalid},
      {"an origin of another scheme", bundle(site("ftp://app.example", "")), ErrorCode::transfer_file_invalid},
      {"a secret value with a tab", bundle(site(kOrigin, "", R"({"t":)" + secret + R"("a\tb"}})")),
       ErrorCode::transfer_file_invalid},
      {"hosts not normalised",
       bundle(site(kOrigin, "", R"({"t":{"value":"v","hosts":["API.example"],"updatedAt":"x"}})")),
       ErrorCode::transfer_file_invalid},
      {"a certificate that does not parse",
       bundle(R"({"origin":"https://app.example","documents":[],"secrets":{},"certificates":{"c":{"certificatePem":)"
              R"("x","keyPem":"y","hosts":["a.example"],"subject":"","notAfter":null,"updatedAt":"x"}}})"),
       ErrorCode::transfer_file_invalid},
      {"a site's member twice", bundle(R"({"origin":"https://app.example","origin":"https://b.example",)"
                                         R"("documents":[],"secrets":{},"certificates":{}})"),
       ErrorCode::transfer_file_invalid},
      {"sites as an object", R"({"format":"quillforge-vault-export","version":1,"createdAt":"x","sites":{}})",
       ErrorCode::transfer_file_invalid},
      {"a format that is an object", R"({"format":{},"version":1,"createdAt":"x","sites":[]})",
       ErrorCode::transfer_file_invalid},
      {"65 documents in a site", bundle(site(kOrigin, sixty_five_documents)), ErrorCode::transfer_file_invalid},
      {"257 secrets", bundle(site(kOrigin, "", secrets_of(257, R"(["api.example"])"))),
       ErrorCode::transfer_file_invalid},
      {"17 hosts", bundle(site(kOrigin, "", secrets_of(1, seventeen_hosts))), ErrorCode::transfer_file_invalid},
      {"data nested deeper than a document may be",
       bundle(site(kOrigin, data_doc(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')))),
       ErrorCode::transfer_file_invalid},
      {"data with a name twice", bundle(site(kOrigin, data_doc(R"({"a":1,"b":{"c":1,"c":2}})"))),
       ErrorCode::transfer_file_invalid},
      {"data over the stored size", bundle(site(kOrigin, data_doc('"' + std::string(kMaxStoredDocumentBytes, 'a') + '"'))),
       ErrorCode::transfer_file_invalid},
      {"a 65th document", bundle(good + "," + site(kOtherOrigin, doc("d1") + "," + doc("new"))),
       ErrorCode::vault_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(import_vault(*target_, kPassword, sealed_file(c.bundle)), fail(c.code));
    EXPECT_EQ(snapshot(root_ / "target"), before);
  }
  // Overwriting any of the 64 still fits.
  EXPECT_TRUE(import_vault(*target_, kPassword, sealed_file(bundle(site(kOtherOrigin, doc("d1") + "," + doc("d63"))))));
}

}  // namespace
}  // namespace qf::vault::transfer
