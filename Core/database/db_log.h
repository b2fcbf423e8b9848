#pragma once
// Logging helpers of the database: every record goes to the DATABASE category.
// DB_LOG_T* put the local time prefix "[time" in front of the message, which
// then continues with "] [TAG] ...". The time is only formatted when the record
// passes the level test.

#include "Core/database/db_timestamp.h"
#include "Core/shared-utils/logger.h"

#define DB_LOG_T(level, format, ...)                                                      \
  do {                                                                                    \
    if (::Vantorix::Logger::GetInstance().ShouldLog(::Vantorix::DATABASE, (level))) {     \
      VLOG_AT(::Vantorix::DATABASE, (level), "[{}" format,                                \
              ::Vantorix::Database::CurrentTimestampString() __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                     \
  } while (0)

#define DB_LOG_T_TRACE(format, ...) DB_LOG_T(::Vantorix::LogLevel::TRACE, format __VA_OPT__(, ) __VA_ARGS__)
#define DB_LOG_T_DEBUG(format, ...) DB_LOG_T(::Vantorix::LogLevel::DEBUG, format __VA_OPT__(, ) __VA_ARGS__)
#define DB_LOG_T_INFO(format, ...) DB_LOG_T(::Vantorix::LogLevel::INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define DB_LOG_T_WARN(format, ...) DB_LOG_T(::Vantorix::LogLevel::WARN, format __VA_OPT__(, ) __VA_ARGS__)
#define DB_LOG_T_ERROR(format, ...) DB_LOG_T(::Vantorix::LogLevel::ERROR, format __VA_OPT__(, ) __VA_ARGS__)

#define DB_LOG_DEBUG(...) VLOG_DEBUG(::Vantorix::DATABASE, __VA_ARGS__)
#define DB_LOG_INFO(...) VLOG_INFO(::Vantorix::DATABASE, __VA_ARGS__)
#define DB_LOG_WARN(...) VLOG_WARN(::Vantorix::DATABASE, __VA_ARGS__)
#define DB_LOG_ERROR(...) VLOG_ERROR(::Vantorix::DATABASE, __VA_ARGS__)
