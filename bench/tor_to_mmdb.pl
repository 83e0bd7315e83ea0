#!/usr/bin/perl
# Writes tor's geoip tables ("first,last,CC" lines, IPv4 as numbers) as a
# MaxMind DB with MaxMind's Perl writer: record size 24, IPv4 under ::/96 as
# MMDB readers look for it, nothing merged or removed, the country as
# country/iso_code.
#   tor_to_mmdb.pl GEOIP GEOIP6 OUT.mmdb
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
use Net::Works::Network;
my %types = (country => 'map', iso_code => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 24, database_type => 'tor-geoip',
    languages => ['en'], description => { en => 'tor geoip' },
    map_key_type_callback => sub { $types{ $_[0] } },
    merge_strategy => "none", remove_reserved_networks => 0,
);
my ($v4, $v6) = @ARGV[0,1];
open my $in, '<', $v4 or die;
while (<$in>) { next if /^#/; chomp; my ($a,$b,$cc) = split /,/; next unless defined $cc;
  my $f = join '.', unpack 'C4', pack 'N', $a; my $l = join '.', unpack 'C4', pack 'N', $b;
  $tree->insert_range($f, $l, { country => { iso_code => $cc } }); }
open $in, '<', $v6 or die;
while (<$in>) { next if /^#/; chomp; my ($a,$b,$cc) = split /,/; next unless defined $cc;
  $tree->insert_range($a, $b, { country => { iso_code => $cc } }); }
open my $out, '>:raw', $ARGV[2] or die; $tree->write_tree($out);
