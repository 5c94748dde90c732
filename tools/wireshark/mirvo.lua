-- Wireshark / tshark dissector for the libmirvotransfer protocol.
--   TCP 3001  data port: 12-byte commands from the server, 12-byte replies,
--             16384-byte data messages, 12-byte end-of-data messages, and the
--             bye connection (a second connection during a streaming session)
--   TCP 3000  address service: 24-byte messages and the 80-byte address record
-- Load it for one run:   tshark -X lua_script:mirvo.lua -r capture.pcap
-- or for good: copy it into the personal Lua plugin folder
-- (tshark -G folders shows it, usually ~/.local/lib/wireshark/plugins/).

local DATA_PORT = 3001
local ADDRESS_PORT = 3000
local CONTROL_SIZE = 12
local MESSAGE_SIZE = 16384
local ADDRESS_MESSAGE_SIZE = 24
local ADDRESS_SIZE = 80
local ADDRESS_MAGIC = 27182818
local CMD_READ = 2

local command_names = { [0] = "CMD_NOOP", [1] = "CMD_INIT", [2] = "CMD_READ", [0xFF] = "CMD_EXIT" }
local status_names = { [0] = "REPLY_OK", [1] = "REPLY_FAIL", [2] = "REPLY_NOREAD" }
local address_command_names = { [0x10] = "address request", [0x02] = "address confirmation" }

local mirvo = Proto("mirvo", "MIRVO transfer protocol")
local f = mirvo.fields
f.message = ProtoField.string("mirvo.message", "Message")
f.command = ProtoField.uint8("mirvo.command", "Command code", base.HEX, command_names)
f.status = ProtoField.uint32("mirvo.status", "Status", base.DEC, status_names)
f.parameter = ProtoField.bytes("mirvo.parameter", "Bytes 4-11")
f.reply_to = ProtoField.uint8("mirvo.reply_to", "Reply to", base.HEX, command_names)
f.bye = ProtoField.bool("mirvo.bye", "Bye connection")
f.filler = ProtoField.bytes("mirvo.data.filler", "Filler")
f.payload_length = ProtoField.uint32("mirvo.data.payload_length", "Payload length", base.DEC)
f.payload = ProtoField.bytes("mirvo.data.payload", "Payload")
f.address_command = ProtoField.uint8("mirvo.addr.command", "Address service command", base.HEX,
  address_command_names)
f.address_magic = ProtoField.uint32("mirvo.addr.magic", "Acknowledgement magic", base.DEC)
f.address_text = ProtoField.stringz("mirvo.addr.text", "Address text")
f.address_record = ProtoField.bytes("mirvo.addr.record", "Address record")

local unknown_command = ProtoExpert.new("mirvo.unknown_command", "Unknown command: the library ends the connection",
  expert.group.PROTOCOL, expert.severity.WARN)
local unexpected_address_command = ProtoExpert.new("mirvo.addr.unexpected", "Unexpected address service command",
  expert.group.PROTOCOL, expert.severity.WARN)
mirvo.experts = { unknown_command, unexpected_address_command }

local tcp_stream = Field.new("tcp.stream")
local tcp_fin = Field.new("tcp.flags.fin")
local tcp_reset = Field.new("tcp.flags.reset")

-- Built in the first pass over the frames, read only afterwards:
--   commands[stream]  the server's commands on a data-port connection, in
--                     order: { frame, code }
--   bye[stream]       true for a bye connection, false for a data connection
--   streaming[stream] library address of a connection that sent CMD_READ
--                     and has not ended yet
local commands, bye, streaming

function mirvo.init()
  commands, bye, streaming = {}, {}, {}
end

local function stream_of()
  local field = tcp_stream()
  return field and field.value or -1
end

-- The last command the server sent on this connection before `frame`.
local function command_before(stream, frame)
  local list = commands[stream]
  if not list then return nil end
  for i = #list, 1, -1 do
    if list[i].frame < frame then return list[i].code end
  end
  return nil
end

local function command_text(code)
  return command_names[code] or string.format("0x%02x", code)
end

local function is_filler(tvb, offset)
  for i = 4, CONTROL_SIZE - 1 do
    if tvb(offset + i, 1):uint() ~= 0x5A then return false end
  end
  return true
end

local function from_library(pinfo)
  return pinfo.src_port == DATA_PORT or pinfo.src_port == ADDRESS_PORT
end

local function pdu_length(tvb, pinfo, offset)
  if pinfo.src_port == DATA_PORT then
    if tvb(offset, 4):le_uint() ~= 0 then return CONTROL_SIZE end
    -- After an accepted CMD_READ every REPLY_OK message is a data message;
    -- without the start of the connection in the capture, the filler tells.
    local last = command_before(stream_of(), pinfo.number)
    if last == CMD_READ or (last == nil and is_filler(tvb, offset)) then return MESSAGE_SIZE end
    return CONTROL_SIZE
  elseif pinfo.src_port == ADDRESS_PORT then
    if tvb(offset, 4):uint() == ADDRESS_MAGIC then return ADDRESS_MESSAGE_SIZE end
    return ADDRESS_SIZE
  elseif pinfo.dst_port == ADDRESS_PORT then
    return ADDRESS_MESSAGE_SIZE
  end
  return CONTROL_SIZE
end

local function note(pinfo, tree, text)
  tree:add(f.message, text):set_generated()
  tree:append_text(": " .. text)
  local info = tostring(pinfo.cols.info)
  if pinfo.private.mirvo_info == "1" and info ~= "" then
    pinfo.cols.info:append(", " .. text)
  else
    pinfo.cols.info:set(text)
    pinfo.private.mirvo_info = "1"
  end
end

local function dissect_data_port(tvb, pinfo, tree)
  local stream = stream_of()
  if not from_library(pinfo) then
    local code = tvb(3, 1):uint()
    if not pinfo.visited then
      local library = tostring(pinfo.dst)
      if bye[stream] == nil then
        -- A connection that opens while another one streams is a bye.
        bye[stream] = false
        for other, address in pairs(streaming) do
          if other ~= stream and address == library then bye[stream] = true end
        end
      end
      commands[stream] = commands[stream] or {}
      table.insert(commands[stream], { frame = pinfo.number, code = code })
      if code == CMD_READ and not bye[stream] then streaming[stream] = library end
    end
    local item = tree:add(f.command, tvb(3, 1))
    tree:add(f.parameter, tvb(4, 8))
    if bye[stream] then
      tree:add(f.bye, true):set_generated()
      note(pinfo, tree, "Bye request (" .. command_text(code) .. ")")
    else
      note(pinfo, tree, "Command " .. command_text(code))
      if not command_names[code] then item:add_proto_expert_info(unknown_command) end
    end
    return
  end

  local status = tvb(0, 4):le_uint()
  local status_text = status_names[status] or string.format("status %d", status)
  tree:add_le(f.status, tvb(0, 4))
  if tvb:len() == MESSAGE_SIZE then
    local payload = tvb(CONTROL_SIZE)
    tree:add(f.filler, tvb(4, 8))
    tree:add(f.payload_length, payload:len()):set_generated()
    tree:add(f.payload, payload)
    note(pinfo, tree, "Data message, " .. payload:len() .. " payload bytes")
    return
  end
  tree:add(f.parameter, tvb(4, 8))
  if status == 2 then
    note(pinfo, tree, "End of data (REPLY_NOREAD)")
    return
  end
  local command = command_before(stream, pinfo.number)
  if command then tree:add(f.reply_to, command):set_generated() end
  if bye[stream] then
    tree:add(f.bye, true):set_generated()
    note(pinfo, tree, "Bye reply " .. status_text)
  elseif command then
    note(pinfo, tree, "Reply " .. status_text .. " to " .. command_text(command))
  else
    note(pinfo, tree, "Reply " .. status_text)
  end
  if command == CMD_READ and status ~= 0 and not pinfo.visited then streaming[stream] = nil end
end

local function dissect_address_service(tvb, pinfo, tree)
  if not from_library(pinfo) then
    local code = tvb(15, 1):uint()
    local item = tree:add(f.address_command, tvb(15, 1))
    local name = address_command_names[code]
    if name then
      note(pinfo, tree, name:sub(1, 1):upper() .. name:sub(2) .. string.format(" (0x%02x)", code))
    else
      note(pinfo, tree, string.format("Address service message (0x%02x)", code))
      item:add_proto_expert_info(unexpected_address_command)
    end
  elseif tvb:len() == ADDRESS_MESSAGE_SIZE then
    tree:add(f.address_magic, tvb(0, 4))
    note(pinfo, tree, "Address acknowledgement")
  else
    tree:add(f.address_record, tvb(0, ADDRESS_SIZE))
    local text = tvb(0, ADDRESS_SIZE):stringz()
    tree:add(f.address_text, tvb(0, math.min(#text + 1, ADDRESS_SIZE)))
    note(pinfo, tree, string.format("Address record \"%s\"", text))
  end
end

local function dissect_pdu(tvb, pinfo, tree)
  pinfo.cols.protocol = "MIRVO"
  local subtree = tree:add(mirvo, tvb())
  if pinfo.src_port == ADDRESS_PORT or pinfo.dst_port == ADDRESS_PORT then
    dissect_address_service(tvb, pinfo, subtree)
  else
    dissect_data_port(tvb, pinfo, subtree)
  end
  return tvb:len()
end

function mirvo.dissector(tvb, pinfo, tree)
  pinfo.private.mirvo_info = "0"
  dissect_tcp_pdus(tvb, tree, CONTROL_SIZE, pdu_length, dissect_pdu, true)
end

-- Ends the streaming state of a data connection at its FIN or reset, so that
-- a later connection (a new session, CMD_EXIT) is not taken for a bye.
local tracker = Proto("mirvo_sessions", "MIRVO session tracking")
function tracker.dissector(tvb, pinfo, tree)
  if pinfo.visited or not streaming then return end
  local stream = stream_of()
  if streaming[stream] == nil then return end
  local fin, reset = tcp_fin(), tcp_reset()
  if (fin and fin.value) or (reset and reset.value) then streaming[stream] = nil end
end
register_postdissector(tracker)

local tcp_port = DissectorTable.get("tcp.port")
tcp_port:add(DATA_PORT, mirvo)
tcp_port:add(ADDRESS_PORT, mirvo)
