#!/usr/bin/perl
# Writes tor's geoip ranges as a city-like MaxMind DB with MaxMind's Perl
# writer: each range a made-up city of its country (300 a country), its
# record the country's map (shared), the city's id and names, a location
# and a subdivision array, as GeoIP2-City lays them out; record size 28,
# IPv4's aliases, nothing merged or removed.
#   city_to_mmdb.pl GEOIP GEOIP6 OUT.mmdb
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',
             de => 'utf8_string', city => 'map', geoname_id => 'uint32', location => 'map',
             latitude => 'double', longitude => 'double', accuracy_radius => 'uint16',
             subdivisions => ['array', 'map']);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 28, database_type => 'quorvel-City',
    languages => ['en', 'de'], description => { en => 'made-up cities over tor geoip' },
    map_key_type_callback => sub { $types{ $_[0] } },
    merge_strategy => 'none', alias_ipv6_to_ipv4 => 1, remove_reserved_networks => 0,
);
my %countries;
sub record {
    my ($cc, $n) = @_;
    $countries{$cc} //= { iso_code => $cc, names => { en => "Country $cc", de => "Land $cc" } };
    my $city = $n % 300;
    my $seed = unpack('n', $cc) * 300 + $city;
    return {
        country => $countries{$cc},
        city => { geoname_id => 1000000 + $seed, names => { en => "City $cc $city", de => "Stadt $cc $city" } },
        location => { latitude => ($seed % 18000) / 100 - 90, longitude => ($seed * 7 % 36000) / 100 - 180,
                      accuracy_radius => 10 + $seed % 500 },
        subdivisions => [{ iso_code => "S" . ($city % 7), names => { en => "Region $cc " . ($city % 7) } }],
    };
}
my ($v4, $v6) = @ARGV[0,1];
my $n = 0;
open my $in, '<', $v4 or die;
while (<$in>) { next if /^#/; chomp; my ($a,$b,$cc) = split /,/; next unless defined $cc;
  my $f = join '.', unpack 'C4', pack 'N', $a; my $l = join '.', unpack 'C4', pack 'N', $b;
  $tree->insert_range($f, $l, record($cc, $n++)); }
open $in, '<', $v6 or die;
while (<$in>) { next if /^#/; chomp; my ($a,$b,$cc) = split /,/; next unless defined $cc;
  next if $a =~ /^200[12]:/ && $a =~ /^(2001:0?:|2002:)/;  # the aliases' ranges take no data
  $tree->insert_range($a, $b, record($cc, $n++)); }
open my $out, '>:raw', $ARGV[2] or die; $tree->write_tree($out);
