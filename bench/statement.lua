-- sysbench script: the language middleware's default-language statement, prepared once per connection and
-- executed once per event with the same bound value, its rows read. The database's own rate for what a
-- request without a language choice asks of it.
local statement = "SELECT id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format, " ..
    "date_format_short, rtl, is_default, active, flag FROM kelt_language " ..
    "WHERE is_default = ? AND deleted_at IS NULL ORDER BY id LIMIT 1"

function thread_init()
    drv = sysbench.sql.driver()
    con = drv:connect()
    stmt = con:prepare(statement)
    param = stmt:bind_create(sysbench.sql.type.TINYINT)
    stmt:bind_param(param)
    param:set(1)
end

function event()
    stmt:execute()
end

function thread_done()
    stmt:close()
    con:disconnect()
end
