// Whether a process is a trusted Windows system process: one of eleven
// system names, at one of the places Windows puts that program, started by
// the chain of processes Windows itself produces.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "controller/rules/lineage_process.h"

namespace Vexo::Controller {

// The eleven lower-case system image names.
std::unordered_set<std::u16string> BuildSystemImageSet();

// The path lower-cased unit by unit (ASCII letters), then the part after its
// last '\' or '/' when that is not the last character.
std::u16string GetImageFileNameLower(std::u16string_view path);

// The path lower-cased the same way, without a leading "\\?\".
std::u16string NormalizeImagePathLower(std::u16string_view path);

bool MatchesExpectedAncestry(const LineageProcess& process, std::u16string_view name);

bool IsTrustedSystemProcess(const LineageProcess& process, const std::unordered_set<std::u16string>& systemNames);

}  // namespace Vexo::Controller
