// Ids of the framework interfaces that are not declared with their classes,
// and of the host services the framework's managers ask for.
#pragma once

#include "framework/vexo_iid.h"

namespace Vexo::Iid {

inline constexpr VexoIID kVexoBuffer = MakeIid("{77F3BD26-4F64-A725-5761-6FB003C451F6}");
inline constexpr VexoIID kItemConfigConcerned = MakeIid("{994922F8-737E-1FA6-2D2F-95ADA21ABB05}");
inline constexpr VexoIID kVexoServiceEvents = MakeIid("{E5E7D1E8-4E7A-715B-9311-A98164196804}");
inline constexpr VexoIID kNotificationConsumer = MakeIid("{1E384CE4-88A7-4243-93F6-032727B5E6A8}");
inline constexpr VexoIID kConfigurable = MakeIid("{38E77140-9E85-BB6E-1E49-0F93FC412F3E}");
inline constexpr VexoIID kVexoGuest = MakeIid("{7C8A197D-41B7-9679-7886-42BB14F0911D}");
inline constexpr VexoIID kVexoTimerEvent = MakeIid("{498BB444-8125-6E33-DEA2-7EB2CB8C8B49}");
inline constexpr VexoIID kConfigSubscription = MakeIid("{7A0DD26A-4FC1-F66F-BF6A-5F94D1688CF6}");
inline constexpr VexoIID kConfigTransport = MakeIid("{3E7C36BB-41B5-6BF5-93D0-749C616BE6D9}");
inline constexpr VexoIID kHostNotificationService = MakeIid("{F5431591-44E8-E534-7F9F-1EAE07E12385}");

}  // namespace Vexo::Iid
