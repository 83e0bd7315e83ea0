#!/usr/bin/perl
# Writes a small MaxMind DB for the round-trip test of mmdb_to_ipmap:
# IPv4 and IPv6 networks, nested ones, a range, a network without the field,
# and the tree's IPv4 aliases (::ffff:0:0/96, 2002::/16).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (country => 'map', iso_code => 'utf8_string', city => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 24, database_type => 'quorvel-test',
    languages => ['en'], description => { en => 'quorvel round trip' },
    map_key_type_callback => sub { $types{ $_[0] } },
    merge_strategy => 'none', alias_ipv6_to_ipv4 => 1, remove_reserved_networks => 0,
);
my @networks = (
    ['10.0.0.0/8', 'AA'], ['10.1.0.0/16', 'BB'], ['192.0.2.0/24', 'CC'],
    ['2001:db8::/32', 'DD'], ['2001:db8:1::/48', 'EE'],
);
$tree->insert_network($_->[0], { country => { iso_code => $_->[1] } }) for @networks;
$tree->insert_range('198.51.100.7', '198.51.100.20', { country => { iso_code => 'FF' } });
$tree->insert_network('203.0.113.0/24', { city => 'no country here' });
open my $out, '>:raw', $ARGV[0] or die "cannot write $ARGV[0]: $!";
$tree->write_tree($out);
close $out or die;
