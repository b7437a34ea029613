// Publishing, infrastructure and database rules: a program's words that ship
// a package, tear down infrastructure or throw away a database, as rows.
#include <map>
#include <vector>

#include "agents/guard/rules.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {
namespace {

// What a row looks for in a program's words.
enum class Look {
  kAlways,          // nothing: the program alone
  kAt,              // the positional words begin with these, in order
  kFirst,           // the first positional word is one of these
  kFirstTwo,        // the first or the second positional word is one of these
  kAny,             // some positional word is one of these
  kAnyPrefix,       // some positional word begins with one of these
  kText,            // some word is one of these
  kTextPrefix,      // some word begins with one of these
  kTextUpper,       // some word, in upper case, is one of these
  kJoinedLower,     // the words joined, in lower case, hold one of these
  kManagePy,        // a Django manage.py command (see ManagePy)
};

struct Row {
  std::vector<std::string_view> programs;
  Look look;
  std::vector<std::string_view> words;
  // Also needed: some word is one of these ("x*": begins with x).
  std::vector<std::string_view> with;
  // The finding's risk, or none: the row names a program the later rules
  // read (the label) and the next rows are still tried.
  std::string_view risk;
  // "{name}" is the program's name, "{0}" its first positional word.
  std::string_view label;
};

// For each program, its rows in order: the first that finds something is the
// finding.
const std::vector<Row>& Table() {
  static const std::vector<Row> kRows = {
      {{"npm", "pnpm", "bun", "uv", "cargo", "poetry", "flit", "hatch", "vsce", "ovsx"}, Look::kAt, {"publish"}, {},
       "publish", "{name} publish"},
      {{"yarn"}, Look::kAt, {"publish"}, {}, "publish", "yarn publish"},
      {{"yarn"}, Look::kAt, {"npm", "publish"}, {}, "publish", "yarn publish"},
      {{"gem"}, Look::kAt, {"push"}, {}, "publish", "gem push"},
      {{"nuget"}, Look::kAt, {"push"}, {}, "publish", "nuget push"},
      {{"dotnet"}, Look::kAt, {"nuget", "push"}, {}, "publish", "dotnet nuget push"},
      {{"pod"}, Look::kAt, {"trunk", "push"}, {}, "publish", "pod trunk push"},
      {{"dart", "flutter"}, Look::kAt, {"pub", "publish"}, {}, "publish", "{name} pub publish"},
      {{"gradle", "gradlew"}, Look::kAnyPrefix, {"publish"}, {}, "publish", "{name} publish"},
      {{"mvn", "mvnw"}, Look::kAny, {"deploy"}, {}, "publish", "mvn deploy"},
      {{"twine"}, Look::kAt, {"upload"}, {}, "publish", "twine upload"},
      {{"goreleaser"}, Look::kAt, {"release"}, {}, "publish", "goreleaser release"},
      {{"gh"}, Look::kAt, {"repo", "delete"}, {}, "infra", "gh repo delete"},
      {{"gh"}, Look::kAt, {"release", "create"}, {}, "publish", "gh release create"},
      {{"eas"}, Look::kAt, {"submit"}, {}, "publish", "eas submit"},
      {{"xcrun"}, Look::kAt, {"altool"}, {"--upload-app", "--upload-package"}, "publish", "xcrun altool"},
      {{"fastlane"}, Look::kFirst,
       {"deliver", "pilot", "supply", "upload_to_app_store", "upload_to_testflight", "upload_to_play_store"}, {},
       "publish", "fastlane {0}"},
      {{"firebase"}, Look::kAt, {"deploy"}, {}, "publish", "firebase deploy"},
      {{"wrangler"}, Look::kFirst, {"deploy", "publish"}, {}, "publish", "wrangler deploy"},
      {{"vercel"}, Look::kAlways, {}, {"--prod", "--production"}, "publish", "vercel --prod"},
      {{"netlify"}, Look::kAt, {"deploy"}, {"--prod"}, "publish", "netlify deploy --prod"},
      {{"fly", "flyctl"}, Look::kAny, {"destroy"}, {}, "infra", "fly destroy"},
      {{"fly", "flyctl"}, Look::kAt, {"deploy"}, {}, "publish", "fly deploy"},
      {{"aws"}, Look::kTextPrefix, {"delete-"}, {}, "infra", "aws"},
      {{"aws"}, Look::kText, {"terminate-instances"}, {}, "infra", "aws"},
      {{"aws"}, Look::kAt, {"s3", "rb"}, {}, "infra", "aws"},
      {{"aws"}, Look::kAt, {"s3", "rm"}, {}, "infra", "aws"},
      {{"aws"}, Look::kAt, {"s3", "sync"}, {"--delete*"}, "infra", "aws"},
      {{"helm"}, Look::kFirst, {"uninstall", "delete", "del", "un"}, {}, "infra", "helm uninstall"},
      {{"kubectl"}, Look::kFirstTwo, {"delete"}, {}, "infra", "kubectl delete"},
      {{"pulumi"}, Look::kFirst, {"up", "update"}, {}, "infra", "pulumi up"},
      {{"pulumi"}, Look::kAt, {"destroy"}, {}, "infra", "pulumi destroy"},
      {{"gcloud", "az", "doctl"}, Look::kAny, {"delete"}, {}, "infra", "{name}"},
      {{"heroku"}, Look::kAny, {"apps:destroy", "pg:reset"}, {}, "infra", "heroku"},
      {{"terraform", "terragrunt", "tofu"}, Look::kFirstTwo, {"destroy"}, {}, "infra", "{name} destroy"},
      {{"terraform", "terragrunt", "tofu"}, Look::kFirstTwo, {"apply"}, {"-destroy", "--destroy"}, "infra", "{name} destroy"},
      {{"terraform", "terragrunt", "tofu"}, Look::kFirstTwo, {"apply"}, {}, "infra", "{name} apply"},
      {{"dropdb"}, Look::kAlways, {}, {}, "database", "dropdb"},
      {{"prisma"}, Look::kAt, {"migrate", "reset"}, {}, "database", "prisma"},
      {{"prisma"}, Look::kAt, {"db", "push"}, {"--force-reset"}, "database", "prisma"},
      {{"supabase"}, Look::kAt, {"db", "reset"}, {}, "database", "supabase"},
      // The database's own shell: the SQL rule reads what it is fed.
      {{"rails"}, Look::kFirst, {"dbconsole", "db"}, {}, "", "rails dbconsole"},
      {{"rails", "rake"}, Look::kText, {"db:drop", "db:reset", "db:purge"}, {}, "database", "{name}"},
      {{"py", "python", "python3", "manage.py", "django-admin"}, Look::kManagePy, {}, {}, "database", "manage.py"},
      {{"mongo", "mongosh"}, Look::kJoinedLower, {"dropdatabase"}, {}, "database", "{name}"},
      {{"redis-cli"}, Look::kTextUpper, {"FLUSHALL", "FLUSHDB"}, {}, "database", "redis-cli"},
      {{"docker-compose"}, Look::kAt, {"down"}, {"-v", "--volumes"}, "database", "docker compose down -v"},
      {{"docker"}, Look::kAt, {"compose", "down"}, {"-v", "--volumes"}, "database", "docker compose down -v"},
      {{"docker"}, Look::kAt, {"volume", "rm"}, {}, "database", "docker volume rm"},
      {{"docker"}, Look::kAt, {"volume", "remove"}, {}, "database", "docker volume rm"},
      {{"docker"}, Look::kAt, {"volume", "prune"}, {}, "database", "docker volume rm"},
      {{"docker"}, Look::kAt, {"system", "prune"}, {}, "database", "docker system prune"},
      {{"docker"}, Look::kAt, {"push"}, {}, "publish", "docker push"},
  };
  return kRows;
}

const std::map<std::string, std::vector<const Row*>, std::less<>>& RowsByProgram() {
  static const auto kByProgram = [] {
    std::map<std::string, std::vector<const Row*>, std::less<>> by;
    for (const Row& row : Table())
      for (std::string_view p : row.programs) by[std::string(p)].push_back(&row);
    return by;
  }();
  return kByProgram;
}

bool OneOf(std::string_view t, const std::vector<std::string_view>& words) {
  for (std::string_view w : words)
    if (t == w) return true;
  return false;
}

bool AnyOf(const std::vector<std::string>& texts, const std::vector<std::string_view>& words, bool prefix) {
  for (const std::string& t : texts)
    for (std::string_view w : words)
      if (prefix ? StartsWith(t, w) : t == w) return true;
  return false;
}

// The last name of a path word, as the shell names it.
std::string LastName(std::string t) {
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  size_t cut = t.rfind('/');
  return t.empty() ? "." : (t == "/" ? "/" : (cut == std::string::npos ? t : t.substr(cut + 1)));
}

// manage.py (or django-admin, which is manage.py without the project's
// settings module) and the command after it: flush empties the database,
// dbshell is the database's own shell, whose input the SQL rule reads.
bool ManagePy(Rules& rules, const std::string& name, const std::vector<std::string>& texts) {
  std::vector<std::string> search = texts;
  if (name == "manage.py" || name == "django-admin") search.insert(search.begin(), "manage.py");
  for (size_t k = 0; k < search.size(); ++k) {
    if (LastName(search[k]) != "manage.py") continue;
    if (k + 1 < search.size() && search[k + 1] == "dbshell") rules.programs.push_back("manage.py dbshell");
    return k + 1 < search.size() && search[k + 1] == "flush";
  }
  return false;
}

bool Matches(const Row& row, Rules& rules, const std::string& name, const std::vector<std::string>& texts,
             const Words& pos) {
  bool hit = false;
  switch (row.look) {
    case Look::kAlways:
      hit = true;
      break;
    case Look::kAt:
      hit = pos.size() >= row.words.size();
      for (size_t k = 0; hit && k < row.words.size(); ++k) hit = pos[k].text == row.words[k];
      break;
    case Look::kFirst:
      hit = !pos.empty() && OneOf(pos[0].text, row.words);
      break;
    case Look::kFirstTwo:
      hit = (!pos.empty() && OneOf(pos[0].text, row.words)) || (pos.size() > 1 && OneOf(pos[1].text, row.words));
      break;
    case Look::kAny:
    case Look::kAnyPrefix:
      for (const Word& w : pos)
        for (std::string_view x : row.words)
          hit |= row.look == Look::kAny ? w.text == x : StartsWith(w.text, x);
      break;
    case Look::kText:
    case Look::kTextPrefix:
      hit = AnyOf(texts, row.words, row.look == Look::kTextPrefix);
      break;
    case Look::kTextUpper:
      for (const std::string& t : texts) hit |= OneOf(UpperAscii(t), row.words);
      break;
    case Look::kJoinedLower: {
      std::string joined = LowerAscii(Join(texts, " "));
      for (std::string_view x : row.words) hit |= Contains(joined, x);
      break;
    }
    case Look::kManagePy:
      hit = ManagePy(rules, name, texts);
      break;
  }
  if (!hit || row.with.empty()) return hit;
  for (std::string_view w : row.with) {
    bool prefix = EndsWith(w, "*");
    if (AnyOf(texts, {prefix ? w.substr(0, w.size() - 1) : w}, prefix)) return true;
  }
  return false;
}

std::string LabelOf(std::string_view label, const std::string& name, const Words& pos) {
  std::string out(label);
  for (auto [mark, value] : {std::pair<std::string_view, std::string>{"{name}", name},
                             std::pair<std::string_view, std::string>{"{0}", pos.empty() ? "" : pos[0].text}}) {
    size_t at = out.find(mark);
    if (at != std::string::npos) out.replace(at, mark.size(), value);
  }
  return out;
}

}  // namespace

bool HasPublishingRules(std::string_view name) { return RowsByProgram().count(name) > 0; }

void Rules::Publishing(const std::string& name, const Words& args) {
  auto it = RowsByProgram().find(name);
  if (it == RowsByProgram().end()) return;
  std::vector<std::string> texts = Texts(args);
  Words pos = Positional(args);
  for (const Row* row : it->second) {
    if (!Matches(*row, *this, name, texts, pos)) continue;
    if (row->risk.empty()) {
      programs.push_back(std::string(row->label));
      continue;
    }
    Add(std::string(row->risk), LabelOf(row->label, name, pos));
    return;
  }
}

}  // namespace quillmere::agents::guard
