#include "platform/spawn_windows.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace vesk::platform::win {

namespace {

// The name of a NAME=VALUE entry. Entries such as "=C:=C:\dir" have a name that starts with "=".
std::wstring_view envName(std::wstring_view entry) {
  const size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

int compareNames(std::wstring_view a, std::wstring_view b) {
  // Ordinal and case-insensitive: how Windows itself matches environment names.
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) -
         CSTR_EQUAL;
}

// The block CreateProcessW takes: entries sorted by name, each ended by a null, and one more null.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  entries.reserve(env.size());
  for (const auto& e : env) entries.push_back(Widen(e));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compareNames(envName(a), envName(b)) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    if (e.empty() || e.find(L'\0') != std::wstring::npos) continue;  // would end the block early
    block.append(e).push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

Result<Handle> inheritableCopy(HANDLE source) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return LastError("DuplicateHandle");
  }
  return Handle(copy);
}

Result<Handle> openNullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", "NUL");
  return Handle(h);
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::operator delete(list);
  }
};
using AttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// A job that ends all of its processes when it is terminated or its last handle closes, so that a
// child and everything it starts go together, even when this process dies first.
Handle killOnCloseJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    job.reset();
  }
  return job;
}

}  // namespace

std::wstring QuoteArg(std::wstring_view arg) {
  if (arg.empty()) return L"\"\"";
  const bool blank = arg.find_first_of(L" \t") != std::wstring_view::npos;
  if (!blank && arg.find_first_of(L"\"\\") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out;
  out.reserve(arg.size() + 8);
  if (blank) out.push_back(L'"');
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes + 1, L'\\');  // the backslashes before it doubled, then the quote escaped
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (blank) {
    out.append(slashes, L'\\');  // so the closing quote is not escaped
    out.push_back(L'"');
  }
  return out;
}

std::wstring CommandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The program name is read by different rules (no backslash escapes), so it is only enclosed.
  std::wstring line = program.wstring();
  if (line.find_first_of(L" \t") != std::wstring::npos) line = L"\"" + line + L"\"";
  for (const auto& arg : args) {
    line.push_back(L' ');
    line.append(QuoteArg(Widen(arg)));
  }
  return line;
}

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  std::vector<std::wstring> names;
  auto add = [&](const std::string& entry) {
    std::wstring wide = Widen(entry);
    std::wstring name(envName(wide));
    for (size_t i = 0; i < names.size(); ++i) {
      if (compareNames(names[i], name) == 0) {
        merged[i] = entry;
        names[i] = std::move(name);
        return;
      }
    }
    merged.push_back(entry);
    names.push_back(std::move(name));
  };
  for (const auto& e : base) add(e);
  for (const auto& e : overrides) add(e);
  return merged;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    env.push_back(Narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

Result<Spawned> Spawn(const SpawnOptions& options) {
  const std::string program_text = Narrow(options.program.wstring());

  // Inheritable copies of exactly the three standard handles; the attribute list below keeps every
  // other inheritable handle (sockets, pipes of other children) out of the child.
  Handle copies[3];
  const HANDLE given[3] = {options.std_in, options.std_out, options.std_err};
  for (int i = 0; i < 3; ++i) {
    auto copy = given[i] != nullptr ? inheritableCopy(given[i]) : openNullDevice();
    if (!copy) return copy.error().Wrap("start " + program_text);
    copies[i] = std::move(*copy);
  }
  HANDLE inherit[3] = {copies[0].get(), copies[1].get(), copies[2].get()};

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  AttributeList attributes(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size)));
  if (!::InitializeProcThreadAttributeList(attributes.get(), 1, 0, &size)) {
    ::operator delete(attributes.release());
    return LastError("start " + program_text);
  }
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof(inherit), nullptr, nullptr)) {
    return LastError("start " + program_text);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherit[0];
  startup.StartupInfo.hStdOutput = inherit[1];
  startup.StartupInfo.hStdError = inherit[2];
  if (options.hide_window) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.lpAttributeList = attributes.get();

  std::wstring command_line = CommandLine(options.program, options.args);
  std::wstring env_block;
  if (options.env) env_block = environmentBlock(*options.env);
  std::wstring working_dir;
  if (options.working_dir) working_dir = options.working_dir->wstring();
  const std::wstring application = options.program.wstring();

  DWORD flags = options.creation_flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  Handle job;
  if (options.own_job) {
    job = killOnCloseJob();
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    if (job) flags |= CREATE_SUSPENDED;
  }

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(options.program.is_absolute() ? application.c_str() : nullptr, command_line.data(),
                        nullptr, nullptr, TRUE, flags, options.env ? env_block.data() : nullptr,
                        options.working_dir ? working_dir.c_str() : nullptr, &startup.StartupInfo, &info)) {
    return LastError("start", program_text);
  }
  Spawned spawned;
  spawned.process.reset(info.hProcess);
  spawned.pid = info.dwProcessId;
  Handle thread(info.hThread);
  if (job) {
    // Without the job (a parent job that forbids nesting on old systems) the child still runs; only
    // its own children are then not ended with it.
    if (::AssignProcessToJobObject(job.get(), info.hProcess)) spawned.job = std::move(job);
    ::ResumeThread(thread.get());
  }
  return spawned;
}

}  // namespace vesk::platform::win
