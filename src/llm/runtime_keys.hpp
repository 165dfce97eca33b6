#pragma once
// Keys handed over for this run only, as the model clients keep them: by provider id with
// its ASCII letters lower-cased (the free-model rotation looks providers up this way), and
// the one account key of the gateway that the hosted search and media services use.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brind::llm {

// Sets (a present, non-blank key) or removes the provider's entry; `provider` is trimmed by
// the caller and lower-cased here.
void set_registry_runtime_key(std::string_view provider, std::optional<std::string_view> key);
std::optional<std::string> registry_runtime_key(std::string_view provider);
std::map<std::string, std::string> registry_runtime_keys();

void set_account_runtime_key(std::optional<std::string_view> key);
std::optional<std::string> account_runtime_key();

}  // namespace brind::llm
