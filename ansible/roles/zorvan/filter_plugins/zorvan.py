# Addresses compared by value: an IP address in its one canonical text (an IPv4 address mapped
# into IPv6 as the IPv4 address it is), anything else (a name) as the empty string.
import ipaddress


def zorvan_address(text):
    try:
        address = ipaddress.ip_address(str(text))
    except ValueError:
        return ""
    if address.version == 6 and address.ipv4_mapped:
        address = address.ipv4_mapped
    return str(address)


class FilterModule:
    def filters(self):
        return {"zorvan_address": zorvan_address}
