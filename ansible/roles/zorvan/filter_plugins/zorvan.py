# Addresses compared by value: an IP address in its one canonical text (an IPv4 address mapped
# into IPv6 as the IPv4 address it is), anything else (a name) as the empty string. And the
# classroom check's reading of what the teacher and the pupils answered (classroom-check.yml).
import ipaddress


def zorvan_address(text):
    try:
        address = ipaddress.ip_address(str(text))
    except ValueError:
        return ""
    if address.version == 6 and address.ipv4_mapped:
        address = address.ipv4_mapped
    return str(address)


def computers(count):
    return "компьютера" if count % 10 == 1 and count % 100 != 11 else "компьютеров"


def zorvan_check_room(addresses, pupils, connected):
    """The pupils checked (names in inventory order, `addresses` each name's addresses) against
    the addresses the teacher's daemon holds. Names sharing an address are one computer, counted
    once under the first name; the later names are `duplicates` {name: [first name, address]}."""
    connected = {zorvan_address(a) for a in connected} - {""}
    first, duplicates = {}, {}
    for name in pupils:
        for address in addresses.get(name, []):
            if first.setdefault(address, name) != name and name not in duplicates:
                duplicates[name] = [first[address], address]
    def one(name):
        while name in duplicates:
            name = duplicates[name][0]
        return name
    computer = {}
    for name in pupils:
        computer.setdefault(one(name), set()).update(addresses.get(name, []))
    missing = [name for name, held in computer.items() if not held & connected]
    return {"total": len(computer), "connected": len(computer) - len(missing), "missing": missing,
            "duplicates": duplicates, "ask": missing + [n for n in duplicates if n not in missing]}


def zorvan_check_summary(room, connected):
    total = room["total"]
    if not total:
        count = len({zorvan_address(a) for a in connected} - {""})
        return ("Обучающихся в проверке нет (ни одного в группе pupils или в --limit); к компьютеру учителя "
                "подключены сейчас: %d" % count)
    text = "%d из %d %s обучающихся подключены" % (room["connected"], total, computers(total))
    if room["missing"]:
        text += "; не подключены: " + ", ".join(room["missing"])
    for name, (earlier, address) in room["duplicates"].items():
        text += "; %s и %s — один компьютер (%s)" % (earlier, name, address)
    return text


def where(name, inventory_address, addresses):
    if zorvan_address(inventory_address):
        return "%s (%s)" % (name, inventory_address)
    found = ", ".join(addresses) if addresses else "не находится на компьютере учителя"
    return "%s (%s: %s)" % (name, inventory_address, found)


def zorvan_check_line(answer, name, inventory_address, addresses, room, connected, teacher_address):
    """One missing pupil's line: its inventory name, its address, the cause code and the reason;
    `answer` is what it said to the module zorvan_diagnose (or Ansible's failure to reach it)."""
    head = where(name, inventory_address, addresses)
    if name in room["duplicates"]:
        earlier, address = room["duplicates"][name]
        return ("%s: адрес %s уже назван в инвентаре под именем %s: это один компьютер, посчитан один раз; "
                "уберите лишнее имя или исправьте адрес" % (head, address, earlier))
    if answer.get("unreachable"):
        return "%s: ssh-unreachable: Ansible не подключается к компьютеру: %s" % (head, answer.get("msg", "").strip())
    diagnosis = answer.get("diagnosis")
    if not isinstance(diagnosis, dict):
        return "%s: %s" % (head, answer.get("msg") or "нет ответа zorvan diagnose")
    if diagnosis.get("cause"):
        return "%s: %s: %s" % (head, diagnosis["cause"], diagnosis.get("reason") or "")
    if diagnosis.get("role") != "pupil" or not diagnosis.get("connected"):
        return "%s: zorvan diagnose не называет причины: %s" % (head, diagnosis.get("reason") or diagnosis)
    connected = {zorvan_address(a) for a in connected} - {""}
    sources = [a for a in answer.get("sources", []) if zorvan_address(a)]
    teacher = "%s:%s" % (diagnosis.get("teacher"), diagnosis.get("port"))
    seen = [a for a in sources if zorvan_address(a) in connected]
    if seen:
        reason = ("компьютер учителя видит его с адреса %s, а не с адреса из инвентаря; исправьте адрес в инвентаре"
                  % ", ".join(seen))
    elif zorvan_address(teacher_address) and zorvan_address(diagnosis.get("teacher")) != zorvan_address(teacher_address):
        reason = ("он подключён к %s, а компьютер учителя — %s; classroom.yml направит его к учителю"
                  % (teacher, teacher_address))
    else:
        reason = ("он подключён к %s с адреса %s, но компьютер учителя его не видит"
                  % (teacher, ", ".join(sources) or "неизвестного"))
    return "%s: other-address: обучающийся говорит, что подключён, но %s" % (head, reason)


def zorvan_check_teacher(answer, name):
    """The teacher's cause as one line, or the empty string while it serves."""
    if answer.get("unreachable"):
        return "Компьютер учителя %s: ssh-unreachable: Ansible не подключается к нему: %s" % (
            name, answer.get("msg", "").strip())
    diagnosis = answer.get("diagnosis")
    if not isinstance(diagnosis, dict):
        return "Компьютер учителя %s: %s" % (name, answer.get("msg") or "нет ответа zorvan diagnose")
    if diagnosis.get("cause"):
        return "Компьютер учителя %s: %s: %s" % (name, diagnosis["cause"], diagnosis.get("reason") or "")
    if diagnosis.get("role") != "teacher" or not diagnosis.get("serving"):
        return "Компьютер учителя %s: server-not-installed: %s" % (
            name, "на нём нет серверной части Epoptes; установите её (classroom.yml)")
    return ""


class FilterModule:
    def filters(self):
        return {"zorvan_address": zorvan_address, "zorvan_check_room": zorvan_check_room,
                "zorvan_check_summary": zorvan_check_summary, "zorvan_check_line": zorvan_check_line,
                "zorvan_check_teacher": zorvan_check_teacher}
