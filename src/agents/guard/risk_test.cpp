// The risk rules alone: every finding a command draws, walked as a nested
// text so the clearly-safe test stays out of the way.
#include <gtest/gtest.h>

#include <memory>

#include "agents/guard/fake_env.h"
#include "agents/guard/rules.h"

namespace quillmere::guard {
namespace {

std::string Findings(Rules& r) {
  std::string out;
  for (const Finding& f : r.found) {
    if (!out.empty()) out += "; ";
    out += f.risk + " " + f.what;
  }
  return out;
}

struct Case {
  const char* command;
  const char* findings;
};

void Check(const std::vector<Case>& cases, const Env& env) {
  for (const Case& c : cases) {
    Rules r(env);
    r.List(c.command, 1);
    r.Sql(c.command);
    EXPECT_EQ(Findings(r), c.findings) << c.command;
  }
}

class Risk : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
  Env env;
  void SetUp() override {
    fs->File("/home/u/proj/src/a.go");
    env = FakeLinuxEnv(fs);
  }
};

TEST_F(Risk, ProgramRules) {
  Check({
            {"rm -rf", ""},
            {"rm -- -r x", ""},
            {"rm --force dir", ""},
            {"rm -Rf dir", "delete dir"},
            {"rmdir dir", ""},
            {"rmdir /s /q dir", "delete dir"},
            {"mv a", ""},
            {"mv a /etc/b", "outside /etc/b"},
            {"cp a host:dir/", ""},
            {"cp a /etc/", "outside /etc"},
            {"dd if=disk.img of=/dev/null", ""},
            {"dd of=out.bin", ""},
            {"dd of=/etc/x", "outside /etc/x"},
            {"newfs_hfs /dev/disk3", "delete /dev/disk3"},
            {"diskutil eraseDisk JHFS+ Untitled disk2", "delete disk2"},
            {"find -delete", "delete ."},
            {"find . -exec chmod 777 {} \\;", ""},
            {"find src -exec rm {} +", "delete src"},
            {"python <<EOF\nx\nEOF", "code python"},
            {"python script.py <<EOF\nx\nEOF", ""},
            {"perl -pi -e 's/a/b/' f.txt", ""},
            {"perl -e 'unlink 1'", "code perl"},
            {"awk '{print $1}' f", ""},
            {"awk '{print > \"x\"}' f", "code awk"},
            {"npm publish --dry-run", ""},
            {"npm run publish", ""},
            {"source ./env.sh", ""},
            {"chmod 755 /usr/local/bin/x", "outside /usr/local/bin/x"},
            {"chmod +x ./build.sh", ""},
            {"chmod -R 700 ~", "permissions ~"},
            {"./db-reset.sh", "delete db-reset.sh"},
            {"./nuke2.sh", "delete nuke2.sh"},
            {"./releaseNotes.sh", "publish releaseNotes.sh"},
            {"./deploy-and-reset.sh", "publish deploy-and-reset.sh"},
            {"ln -s a", ""},
            {"tee -a /etc/hosts", "outside /etc/hosts"},
        },
        env);
}

TEST_F(Risk, ToolRules) {
  Check({
            {"git push origin main", ""},
            {"git push --delete origin old", "forcePush old"},
            {"git push -f", "forcePush "},
            {"git clean -f --dry-run", ""},
            {"git clean -d", ""},
            {"git reset --soft HEAD~1", ""},
            {"git branch -d x", ""},
            {"git branch -d -f x", "discard git branch -D"},
            {"git restore --staged --worktree f", "discard git restore"},
            {"git restore --staged --bogus --worktree f", "discard git restore"},
            {"git checkout .", "discard git checkout"},
            {"git checkout -b feature", ""},
            {"sed -i 's/a/b/' f.txt", ""},
            {"sed -i 's/a/b/' /etc/f.txt", "outside /etc/f.txt"},
            {"sed -n 's/a/b/p' /etc/f.txt", ""},
            {"sed -i -e 's/a/b/' /etc/a /etc/b", "outside /etc/a; outside /etc/b"},
            {"sed -i --expression=s/a/b/ /etc/passwd", "outside /etc/passwd"},
            {"perl -pi -e 's/a/b/' /etc/hosts", "outside /etc/hosts"},
            {"node --eval=1+1", "code node"},
            {"node -pe 1", "code node"},
            {"python3 -Bc pass", "code python3"},
            {"php -r 'x'", "code php"},
            {"bun -pe 1", ""},
            {"deno eval 'x'", "code deno"},
            {"python -c", ""},
            {"ssh buildbox", "remote buildbox"},
            {"ssh me@buildbox", "remote buildbox"},
            {"ssh ssh://[::1]:22", "remote [::1]:22"},
            {"ssh -v", ""},
            {"curl -sSLo out.html u", ""},
            {"curl -sSLo /etc/out.html u", "outside /etc/out.html"},
            {"curl --output=/etc/x u", "outside /etc/x"},
            {"wget -O- u", ""},
            {"wget -P /etc u", "outside /etc"},
            {"grep -r 'drop table' .", ""},
            {"mysql -e 'select 1'", ""},
            {"mysql -e 'truncate t'", "database mysql"},
        },
        env);
}

TEST_F(Risk, WalkAndPublishing) {
  Check({
            {"ls | sh -c 'echo hi'", "shell sh"},
            {"cat x | python3 -c 'print(1)'", "code python3"},
            {"cat x | python3 tool.py", ""},
            {"su root", "sudo "},
            {"su -c 'rm x' root", "sudo rm"},
            {"timeout 30 rm -rf /etc", "delete /etc"},
            {"cd - && rm x", "delete x"},
            {"cd /tmp && rm x", ""},
            {"cd x || true; rm -r y", "delete x/y"},
            {"echo $(cd /etc); rm -r y", "delete y"},
            {"function f { :; }", "unknown "},
            {"echo x > ~/.bashrc", "outside ~/.bashrc"},
            {"echo x 2>&1", ""},
            {"cmd /c del /etc/x", "shell cmd; delete /etc/x"},
            {"pwsh -Command Remove-Item -Recurse x", "shell pwsh; delete x"},
            {"yarn npm publish", "publish yarn publish"},
            {"cargo publish --allow-dirty", "publish cargo publish"},
            {"fastlane beta", ""},
            {"gh pr create", ""},
            {"kubectl get pods -o yaml delete", ""},
            {"helm -n prod uninstall x", ""},
            {"aws ec2 terminate-instances --instance-ids i", "infra aws"},
            {"aws s3 sync . s3://b", ""},
            {"docker compose down", ""},
            {"docker system prune -a", "database docker system prune"},
            {"docker volume prune", "database docker volume rm"},
            {"mongosh --eval 'db.dropDatabase()'", "database mongosh"},
            {"rails db:migrate", ""},
            {"bin/rails db:reset", "database rails"},
            {"./manage.py flush", "database manage.py"},
            {"python manage.py migrate", ""},
            {"prisma db push", ""},
            {"tofu destroy", "infra tofu destroy"},
            {"terraform plan -destroy", ""},
        },
        env);
}

}  // namespace
}  // namespace quillmere::guard
