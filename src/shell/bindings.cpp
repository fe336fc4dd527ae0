#include "shell/bindings.h"

#include <cctype>
#include <map>
#include <sstream>

namespace quor::shell {

std::string camel_case(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_' || c == '-' || c == ':' || c == '|') {
      upper = !out.empty();
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

namespace {
std::string quoted(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}
}  // namespace

std::string generate_bindings(const std::vector<ipc::FeatureIpc>& bundles) {
  ipc::TypeCollection types;
  auto commands = ipc::merge_descriptions(bundles, types);
  std::map<std::string, std::string> events;
  for (const auto& b : bundles)
    for (const auto& [name, payload] : b.events) events.emplace(name, payload);

  std::ostringstream ts;
  ts << "// Generated from the command registry by quor_gen_bindings. Do not edit:\n"
     << "// run build/<dir>/src/shell/quor_gen_bindings web/src/generated/bindings.ts\n"
     << "import { invoke } from \"../shell/ipc\";\n"
     << "import { emit, emitTo, listen, once, type EventHandler, type UnlistenFn } from \"../shell/event\";\n\n";
  for (const auto& [name, def] : types.definitions) ts << "export type " << name << " = " << def << ";\n";
  if (!types.definitions.empty()) ts << "\n";

  ts << "export const commands = {\n";
  for (const auto& c : commands) {
    ts << "  " << camel_case(c.name) << ": (";
    for (std::size_t i = 0; i < c.args.size(); ++i)
      ts << (i ? ", " : "") << camel_case(c.args[i].key) << ": " << c.args[i].type;
    ts << "): Promise<" << c.result << "> => invoke<" << c.result << ">(" << quoted(c.name);
    if (!c.args.empty()) {
      ts << ", { ";
      for (std::size_t i = 0; i < c.args.size(); ++i)
        ts << (i ? ", " : "") << quoted(c.args[i].key) << ": " << camel_case(c.args[i].key);
      ts << " }";
    }
    ts << "),\n";
  }
  ts << "};\n\n";

  ts << "function event<T>(name: string) {\n"
     << "  return {\n"
     << "    listen: (handler: EventHandler<T>): Promise<UnlistenFn> => listen<T>(name, handler),\n"
     << "    once: (handler: EventHandler<T>): Promise<UnlistenFn> => once<T>(name, handler),\n"
     << "    emit: (payload: T): Promise<void> => emit(name, payload),\n"
     << "    emitTo: (target: string, payload: T): Promise<void> => emitTo(target, name, payload),\n"
     << "  };\n"
     << "}\n\n";
  ts << "export const events = {\n";
  for (const auto& [name, payload] : events)
    ts << "  " << camel_case(name) << ": event<" << payload << ">(" << quoted(name) << "),\n";
  ts << "};\n";
  return ts.str();
}

}  // namespace quor::shell
