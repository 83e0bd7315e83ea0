#!/usr/bin/perl
# Writes a small MaxMind DB for the round trip of ipmap import: IPv4 and
# IPv6 networks, nested ones, a range, records of every type (maps, arrays,
# strings, doubles, floats, unsigned of 16 to 128 bits, int32, booleans,
# bytes) sharing parts, and the tree's IPv4 aliases.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (
    country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string', de => 'utf8_string',
    city => 'utf8_string', location => 'map', latitude => 'double', longitude => 'double',
    accuracy_radius => 'uint16', geoname_id => 'uint32', asn => 'uint64', big => 'uint128',
    offset => 'int32', ratio => 'float', is_anycast => 'boolean', raw => 'bytes',
    subdivisions => ['array', 'map'], tags => ['array', 'utf8_string'],
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 28, database_type => 'quorvel-test',
    languages => ['en', 'de'], description => { en => 'quorvel round trip', de => 'Rundreise' },
    map_key_type_callback => sub { $types{ $_[0] } },
    merge_strategy => 'none', alias_ipv6_to_ipv4 => 1, remove_reserved_networks => 0,
);
my %germany = (iso_code => 'DE', names => { en => 'Germany', de => 'Deutschland' });
my @networks = (
    ['10.0.0.0/8', 'AA'], ['10.1.0.0/16', 'BB'], ['192.0.2.0/24', 'CC'],
    ['2001:db8::/32', 'DD'], ['2001:db8:1::/48', 'EE'],
);
$tree->insert_network($_->[0], { country => { iso_code => $_->[1] } }) for @networks;
$tree->insert_range('198.51.100.7', '198.51.100.20', { country => { iso_code => 'FF' } });
$tree->insert_network('203.0.113.0/24', { city => 'no country here' });
$tree->insert_network('100.64.0.0/10', {
    country => \%germany,
    location => { latitude => 52.52, longitude => -13.405, accuracy_radius => 100 },
    geoname_id => 2950159, asn => 4294967296, big => '340282366920938463463374607431768211455',
    offset => -7, ratio => 0.5, is_anycast => 1, raw => "\x00\xff",
    subdivisions => [{ iso_code => 'BE', names => { en => 'Berlin' } }, { iso_code => 'X' }],
    tags => ['a', 'b'],
});
$tree->insert_network('100.128.0.0/9', { country => \%germany, is_anycast => 0 });
open my $out, '>:raw', $ARGV[0] or die "cannot write $ARGV[0]: $!";
$tree->write_tree($out);
close $out or die;
