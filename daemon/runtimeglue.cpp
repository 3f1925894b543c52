/*
 * Supplies the runtime's TLS and syslog settings from the parameter table. installRuntimeGlue
 * registers two fill functions. Each resets its output to defaults and then overwrites only the
 * fields whose parameters are found.
 */
#include "daemon/runtimeglue.h"

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/streamconnection.h"
#include "runtime/syslog.h"

namespace {

// The syslog settings are read whether or not the model shows them (absent parameters
// included), which the table's typed readers do not do.
std::string textParam(const char* name) {
  const Param* param = paramTable().findAny(name);
  return param ? param->text() : std::string();
}

int intParam(const char* name, int fallback) {
  const Param* param = paramTable().findAny(name);
  return param ? param->intValue() : fallback;
}

void fillTlsSettings(TlsSettings& out) {
  out = TlsSettings{};
  if (const IntParam* security = paramTable().findInt("security"))
    out.security = security->intValue();
  if (const P3List* method = paramTable().findList("sslmethod")) {
    // The method keeps its default unless the selected key is one of these three; a missing
    // security parameter likewise leaves its default.
    if (method->isKey("tls10"))
      out.method = TlsMethod::kTls10;
    else if (method->isKey("tls11"))
      out.method = TlsMethod::kTls11;
    else if (method->isKey("tls12"))
      out.method = TlsMethod::kTls12;
  }
}

void fillSysLogSettings(SysLogSettings& out) {
  out = SysLogSettings{};
  const Param* on = paramTable().findAny("syslog");
  // Syslog is on only when the parameter exists and is on.
  out.on = on && on->isOn();
  out.server = textParam("syslog_ipa");
  // A missing port parameter falls back to 514, and a missing life to 0.
  out.port = intParam("syslog_upo", 514);
  out.deviceAddress = textParam("ip_addr");
  out.life = intParam("life", 0);
  out.productName = productInfo().default_name;
  const SoftwareInfo& software = softwareInfo();
  out.version = software.version;
  out.release = software.release;
  out.subrelease = software.subrelease;
}

}  // namespace

void installRuntimeGlue() {
  setTlsSettingsSource(fillTlsSettings);
  setSysLogSettingsSource(fillSysLogSettings);
}
