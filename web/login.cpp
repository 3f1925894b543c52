// The login page: checks the account and password of the login form and starts a session.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/table.h"
#include "runtime/password.h"
#include "web/httpconn.h"
#include "web/pagetable.h"
#include "web/session.h"

namespace {

// The refusal messages of the access check, numbered from 1 as the redirect's query names them.
constexpr const char* kAccessMessages[] = {
    "Illegal request.You are not logged in.",
    "Invalid session key",
    "Session key timed out",
    "Insufficient rights",
};
constexpr int kAccessMessageCount =
    static_cast<int>(sizeof kAccessMessages / sizeof kAccessMessages[0]);

constexpr const char* kWrongPassword =
    "The password is incorrect. Check your user name, then type your password again.";
constexpr const char* kWrongName =
    "The user name is incorrect. Type your user name and password again.";
constexpr const char* kTableFull =
    "The maximum number of users has been reached. Please try again later.";

// Whether given equals the parameter's value: a hashed parameter checks the hash, a translated
// one compares its translated text.
bool matchesParam(const char* name, const char* given) {
  if (!given) return false;
  const StringParam* param = paramTable().findString(name);
  if (!param) return false;
  if (param->hasAnyFlag(kFlagHashed))
    return checkPasswordHash(given, -1, param->value().c_str()) == 1;
  return paramValueText(param) == given;
}

// The answer to a wrong password: the message and the name given.
int wrongPassword(HttpConn& connection, const char* name) {
  connection.setVar("ErrMsg", connection.translate(kWrongPassword));
  connection.setVarText("LLoginName", name ? name : "");
  return 1;
}

}  // namespace

const char* accessMessageText(int number) {
  return number >= 1 && number <= kAccessMessageCount ? kAccessMessages[number - 1] : nullptr;
}

int accessMessageNumber(const char* text) {
  if (!text) return 0;
  for (int i = 0; i < kAccessMessageCount; ++i)
    if (strcmp(text, kAccessMessages[i]) == 0) return i + 1;
  return 0;
}

int loginPage(HttpConn& connection) {
  if (!paramTable().isOn("sessKeys")) {
    connection.redirect("/start.html");
    return kHttpDone;
  }
  const char* action = connection.getFormField("action");
  if (!action || strcmp(action, "set") != 0) {
    // A refused access sent the browser here with the number of its message.
    const char* number = connection.getFormField("msg");
    const char* text = number ? accessMessageText(atoi(number)) : nullptr;
    if (text) connection.setVar("ErrMsg", connection.translate(text));
    return 1;
  }
  const char* name = connection.getFormField("name");
  const char* password = connection.getFormField("pwd");
  int level;
  std::string user;
  if (name && matchesParam("admin_name", name)) {
    if (!password || !matchesParam("admin_pwd", password)) return wrongPassword(connection, name);
    level = kPageAdmin;
    user = paramValueText(paramTable().findAny("admin_name"));
  } else {
    if (!name || !matchesParam("any_name", name)) {
      connection.setVar("ErrMsg", connection.translate(kWrongName));
      return 1;
    }
    if (!password || !matchesParam("any_pwd", password)) return wrongPassword(connection, name);
    level = kPageUser;
    user = paramValueText(paramTable().findAny("any_name"));
  }
  char key[kSessionKeyLength + 1];
  if (sessionCreate(webSessions(), level, user.c_str(), level, key) < 0) {
    connection.setVar("ErrMsg", connection.translate(kTableFull));
    return 1;
  }
  char cookie[64];
  snprintf(cookie, sizeof cookie, "Set-Cookie: %s=%s; PATH=/", "SessKey", key);
  connection.redirect("/start.html", cookie);
  return kHttpDone;
}
