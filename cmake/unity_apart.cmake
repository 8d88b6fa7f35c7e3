# Files kept out of the unity build's batches (VEXO_UNITY_BUILD, which CI
# turns on): each defines file-local names (anonymous namespaces, statics,
# file-scope using-directives, macros of system headers) that clash with
# another file's in the same target. Those that compile together form a batch
# of their own (vexo_unity_apart_group); the rest are compiled alone
# (vexo_unity_apart). The groups were found by compiling each file with the
# group's others. Add a file here when a unity build reports a redefinition,
# an ambiguous name or a broken system header in it (to a group only after
# compiling it with that group); or give the clashing names a more specific
# name.
vexo_unity_apart(
  controller/core/dispatch/antivirus_handlers.cpp
  controller/core/queues/antivirus_lists.cpp
  controller/core/records/process_history_queries.cpp
  controller/core/records/record_tables.cpp
  controller/events/event_wmi.cpp
  controller/events/tests/event_remediation_test.cpp
  controller/events/tests/event_session_logins_test.cpp
  controller/events/tests/event_wmi_test.cpp
  controller/log/process_record_line.cpp
  controller/log/tests/r16_log_object_test.cpp
  controller/core/monitors/tests/registry_watcher_test.cpp
  controller/core/monitors/tests/status_worker_test.cpp
  controller/operations/network_acts.cpp
  controller/operations/operation_av.cpp
  controller/operations/operation_mitre.cpp
  controller/operations/process_image_acts.cpp
  controller/operations/report_acts.cpp
  controller/operations/spooler_driver_install.cpp
  controller/rules/deep_hardening_rules.cpp
  controller/rules/tests/monitoring_rules_test.cpp
  controller/util/tests/native_file_utils_test.cpp
  framework/tests/values_test.cpp
  platform/maker/kvlalloc/sync_element_handles.cpp
  platform/os/activation_context.cpp
)

vexo_unity_apart_group(controller_core_0
  controller/core/analysis/operation_analysis.cpp
  controller/core/dispatch/behaviour_code_handlers.cpp
  controller/core/dispatch/controller_object.cpp
  controller/core/queues/work_queue.cpp
)
vexo_unity_apart_group(controller_core_1
  controller/core/dispatch/notification_dispatch.cpp
  controller/core/library/library_lifecycle.cpp
)
vexo_unity_apart_group(controller_core_unit_tests_0
  controller/core/dispatch/tests/action_result_handlers_test.cpp
  controller/core/shared/tests/controller_analysis_service_test.cpp
  controller/core/services/tests/operation_file_records_test.cpp
)
vexo_unity_apart_group(controller_events_0
  controller/events/content_analysis.cpp
  controller/events/event_exploit.cpp
  controller/events/event_orlenda.cpp
  controller/events/event_vulnerable_driver.cpp
)
vexo_unity_apart_group(controller_events_tests_0
  controller/events/tests/event_detection_events_test.cpp
  controller/events/tests/event_exploit_test.cpp
)
vexo_unity_apart_group(controller_events_tests_1
  controller/events/tests/event_firewall_test.cpp
  controller/events/tests/event_orlenda_test.cpp
  controller/events/tests/event_registries_test.cpp
  controller/events/tests/event_url_malware_detect_test.cpp
)
vexo_unity_apart_group(controller_log_0
  controller/log/log_object.cpp
  controller/log/operation_log.cpp
  controller/log/sent_event_section.cpp
)
vexo_unity_apart_group(controller_log_1
  controller/log/log_store.cpp
  controller/log/skip_filter.cpp
)
vexo_unity_apart_group(controller_log_tests_0
  controller/log/tests/log_accessors_test.cpp
  controller/log/tests/r15_log_object_test.cpp
)
vexo_unity_apart_group(controller_operations_0
  controller/operations/operation_file_records.cpp
  controller/operations/operation_info.cpp
  controller/operations/operation_users_paths.cpp
  controller/operations/other_product_exclusions.cpp
)
vexo_unity_apart_group(controller_rules_0
  controller/rules/deep_hardening_config.cpp
  controller/rules/deep_hardening_evaluation.cpp
  controller/rules/detection_settings.cpp
)
vexo_unity_apart_group(controller_util_tests_0
  controller/util/tests/file_mark_ea_test.cpp
  controller/util/tests/machine_readers_test.cpp
  controller/util/tests/shared_containers_test.cpp
)
vexo_unity_apart_group(decoy_plugin_0
  decoy/decoy_directory_list.cpp
  decoy/decoy_notification_handling.cpp
  decoy/evidence_analysis_behavior.cpp
  decoy/evidence_reports.cpp
  decoy/evidence_verdicts.cpp
)
vexo_unity_apart_group(ioa_engine_0
  ioa/engine/condition_tree.cpp
  ioa/engine/evaluation_context.cpp
  ioa/engine/registry_rules.cpp
  ioa/engine/rule_operators.cpp
  ioa/engine/rule_value.cpp
  ioa/engine/value_parser.cpp
)
vexo_unity_apart_group(vexo_host_0
  host/analysis_objects_service.cpp
  host/plugin_loader.cpp
)
vexo_unity_apart_group(vexo_os_0
  platform/os/address_text.cpp
  platform/os/audit_policy.cpp
  platform/os/file_changes.cpp
  platform/os/file_mapping.cpp
)

vexo_unity_batches()
