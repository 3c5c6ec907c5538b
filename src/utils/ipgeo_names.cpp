// English names for location labels: ISO 3166-1 alpha-2 codes and Chinese place names.
#include <string>
#include <unordered_map>

#include "utils/ipgeo_internal.h"

namespace vorkel::utils {

// Returns one map shared by all callers, keyed by upper-case two-letter code. Lookups are exact
// and case-sensitive, so "us" or " US" find nothing and the caller must normalise first. The
// static is initialised once, and C++ makes that first initialisation thread-safe, so concurrent
// first calls still build a single table.
const std::unordered_map<std::string, std::string>& countryNamesEN() {
  // Short names without their parenthesised or bracketed parts; a few read as people
  // commonly write them instead of the formal short name.
  static const auto* const table = new std::unordered_map<std::string, std::string>{
      {"AD", "Andorra"}, {"AE", "United Arab Emirates"}, {"AF", "Afghanistan"},
      {"AG", "Antigua and Barbuda"}, {"AI", "Anguilla"}, {"AL", "Albania"}, {"AM", "Armenia"},
      {"AO", "Angola"}, {"AQ", "Antarctica"}, {"AR", "Argentina"}, {"AS", "American Samoa"},
      {"AT", "Austria"}, {"AU", "Australia"}, {"AW", "Aruba"}, {"AX", "Åland Islands"},
      {"AZ", "Azerbaijan"}, {"BA", "Bosnia and Herzegovina"}, {"BB", "Barbados"},
      {"BD", "Bangladesh"}, {"BE", "Belgium"}, {"BF", "Burkina Faso"}, {"BG", "Bulgaria"},
      {"BH", "Bahrain"}, {"BI", "Burundi"}, {"BJ", "Benin"}, {"BL", "Saint Barthélemy"},
      {"BM", "Bermuda"}, {"BN", "Brunei"}, {"BO", "Bolivia"}, {"BQ", "Caribbean Netherlands"},
      {"BR", "Brazil"}, {"BS", "Bahamas"}, {"BT", "Bhutan"}, {"BV", "Bouvet Island"},
      {"BW", "Botswana"}, {"BY", "Belarus"}, {"BZ", "Belize"}, {"CA", "Canada"},
      {"CC", "Cocos Islands"}, {"CD", "Congo (DRC)"}, {"CF", "Central African Republic"},
      {"CG", "Congo"}, {"CH", "Switzerland"}, {"CI", "Côte d'Ivoire"}, {"CK", "Cook Islands"},
      {"CL", "Chile"}, {"CM", "Cameroon"}, {"CN", "China"}, {"CO", "Colombia"},
      {"CR", "Costa Rica"}, {"CU", "Cuba"}, {"CV", "Cabo Verde"}, {"CW", "Curaçao"},
      {"CX", "Christmas Island"}, {"CY", "Cyprus"}, {"CZ", "Czechia"}, {"DE", "Germany"},
      {"DJ", "Djibouti"}, {"DK", "Denmark"}, {"DM", "Dominica"}, {"DO", "Dominican Republic"},
      {"DZ", "Algeria"}, {"EC", "Ecuador"}, {"EE", "Estonia"}, {"EG", "Egypt"},
      {"EH", "Western Sahara"}, {"ER", "Eritrea"}, {"ES", "Spain"}, {"ET", "Ethiopia"},
      {"FI", "Finland"}, {"FJ", "Fiji"}, {"FK", "Falkland Islands"}, {"FM", "Micronesia"},
      {"FO", "Faroe Islands"}, {"FR", "France"}, {"GA", "Gabon"}, {"GB", "United Kingdom"},
      {"GD", "Grenada"}, {"GE", "Georgia"}, {"GF", "French Guiana"}, {"GG", "Guernsey"},
      {"GH", "Ghana"}, {"GI", "Gibraltar"}, {"GL", "Greenland"}, {"GM", "Gambia"},
      {"GN", "Guinea"}, {"GP", "Guadeloupe"}, {"GQ", "Equatorial Guinea"}, {"GR", "Greece"},
      {"GS", "South Georgia"}, {"GT", "Guatemala"}, {"GU", "Guam"}, {"GW", "Guinea-Bissau"},
      {"GY", "Guyana"}, {"HK", "Hong Kong"}, {"HM", "Heard Island"}, {"HN", "Honduras"},
      {"HR", "Croatia"}, {"HT", "Haiti"}, {"HU", "Hungary"}, {"ID", "Indonesia"},
      {"IE", "Ireland"}, {"IL", "Israel"}, {"IM", "Isle of Man"}, {"IN", "India"},
      {"IO", "British Indian Ocean Territory"}, {"IQ", "Iraq"}, {"IR", "Iran"},
      {"IS", "Iceland"}, {"IT", "Italy"}, {"JE", "Jersey"}, {"JM", "Jamaica"}, {"JO", "Jordan"},
      {"JP", "Japan"}, {"KE", "Kenya"}, {"KG", "Kyrgyzstan"}, {"KH", "Cambodia"},
      {"KI", "Kiribati"}, {"KM", "Comoros"}, {"KN", "Saint Kitts and Nevis"},
      {"KP", "North Korea"}, {"KR", "South Korea"}, {"KW", "Kuwait"}, {"KY", "Cayman Islands"},
      {"KZ", "Kazakhstan"}, {"LA", "Laos"}, {"LB", "Lebanon"}, {"LC", "Saint Lucia"},
      {"LI", "Liechtenstein"}, {"LK", "Sri Lanka"}, {"LR", "Liberia"}, {"LS", "Lesotho"},
      {"LT", "Lithuania"}, {"LU", "Luxembourg"}, {"LV", "Latvia"}, {"LY", "Libya"},
      {"MA", "Morocco"}, {"MC", "Monaco"}, {"MD", "Moldova"}, {"ME", "Montenegro"},
      {"MF", "Saint Martin"}, {"MG", "Madagascar"}, {"MH", "Marshall Islands"},
      {"MK", "North Macedonia"}, {"ML", "Mali"}, {"MM", "Myanmar"}, {"MN", "Mongolia"},
      {"MO", "Macao"}, {"MP", "Northern Mariana Islands"}, {"MQ", "Martinique"},
      {"MR", "Mauritania"}, {"MS", "Montserrat"}, {"MT", "Malta"}, {"MU", "Mauritius"},
      {"MV", "Maldives"}, {"MW", "Malawi"}, {"MX", "Mexico"}, {"MY", "Malaysia"},
      {"MZ", "Mozambique"}, {"NA", "Namibia"}, {"NC", "New Caledonia"}, {"NE", "Niger"},
      {"NF", "Norfolk Island"}, {"NG", "Nigeria"}, {"NI", "Nicaragua"}, {"NL", "Netherlands"},
      {"NO", "Norway"}, {"NP", "Nepal"}, {"NR", "Nauru"}, {"NU", "Niue"}, {"NZ", "New Zealand"},
      {"OM", "Oman"}, {"PA", "Panama"}, {"PE", "Peru"}, {"PF", "French Polynesia"},
      {"PG", "Papua New Guinea"}, {"PH", "Philippines"}, {"PK", "Pakistan"}, {"PL", "Poland"},
      {"PM", "Saint Pierre and Miquelon"}, {"PN", "Pitcairn Islands"}, {"PR", "Puerto Rico"},
      {"PS", "Palestine"}, {"PT", "Portugal"}, {"PW", "Palau"}, {"PY", "Paraguay"},
      {"QA", "Qatar"}, {"RE", "Réunion"}, {"RO", "Romania"}, {"RS", "Serbia"}, {"RU", "Russia"},
      {"RW", "Rwanda"}, {"SA", "Saudi Arabia"}, {"SB", "Solomon Islands"}, {"SC", "Seychelles"},
      {"SD", "Sudan"}, {"SE", "Sweden"}, {"SG", "Singapore"}, {"SH", "Saint Helena"},
      {"SI", "Slovenia"}, {"SJ", "Svalbard and Jan Mayen"}, {"SK", "Slovakia"},
      {"SL", "Sierra Leone"}, {"SM", "San Marino"}, {"SN", "Senegal"}, {"SO", "Somalia"},
      {"SR", "Suriname"}, {"SS", "South Sudan"}, {"ST", "São Tomé and Príncipe"},
      {"SV", "El Salvador"}, {"SX", "Sint Maarten"}, {"SY", "Syria"}, {"SZ", "Eswatini"},
      {"TC", "Turks and Caicos Islands"}, {"TD", "Chad"}, {"TF", "French Southern Territories"},
      {"TG", "Togo"}, {"TH", "Thailand"}, {"TJ", "Tajikistan"}, {"TK", "Tokelau"},
      {"TL", "Timor-Leste"}, {"TM", "Turkmenistan"}, {"TN", "Tunisia"}, {"TO", "Tonga"},
      {"TR", "Türkiye"}, {"TT", "Trinidad and Tobago"}, {"TV", "Tuvalu"}, {"TW", "Taiwan"},
      {"TZ", "Tanzania"}, {"UA", "Ukraine"}, {"UG", "Uganda"}, {"UM", "U.S. Outlying Islands"},
      {"US", "United States"}, {"UY", "Uruguay"}, {"UZ", "Uzbekistan"}, {"VA", "Vatican City"},
      {"VC", "Saint Vincent and the Grenadines"}, {"VE", "Venezuela"},
      {"VG", "British Virgin Islands"}, {"VI", "U.S. Virgin Islands"}, {"VN", "Vietnam"},
      {"VU", "Vanuatu"}, {"WF", "Wallis and Futuna"}, {"WS", "Samoa"}, {"YE", "Yemen"},
      {"YT", "Mayotte"}, {"ZA", "South Africa"}, {"ZM", "Zambia"}, {"ZW", "Zimbabwe"},
  };
  // The map is allocated with new and never deleted, so the returned reference stays valid even
  // for code that runs during static destruction at exit. Nothing modifies the map after
  // construction, so readers need no lock.
  return *table;
}

// Maps Chinese place labels to English. The country appears under two spellings, and two
// non-geographic labels map to "Local" and "Private network". Each listed province, region or city
// appears under both its short form and the form with its administrative suffix, so "广东" and "广东省"
// both give "Guangdong". Like the country table, it is built once, thread-safely, and never freed.
const std::unordered_map<std::string, std::string>& placeNamesEN() {
  // An immediately invoked lambda builds the map, so the loop over kPlaces runs exactly once, on
  // the first call.
  static const auto* const table = [] {
    // One row per place; the struct is local because only this initialiser reads it.
    struct Place {
      const char* short_name;
      const char* full_name;  // with its administrative suffix
      const char* english;
    };
    // Constant rows of string literals, so the array needs no construction at run time. Row order
    // matters only where two rows share a key, because the first emplace of a key wins. Hong Kong
    // and Macao carry the same English as HK and MO in countryNamesEN, so both tables label those
    // regions alike.
    static constexpr Place kPlaces[] = {
      {"北京", "北京市", "Beijing"},
      {"天津", "天津市", "Tianjin"},
      {"上海", "上海市", "Shanghai"},
      {"重庆", "重庆市", "Chongqing"},
      {"河北", "河北省", "Hebei"},
      {"山西", "山西省", "Shanxi"},
      {"辽宁", "辽宁省", "Liaoning"},
      {"吉林", "吉林省", "Jilin"},
      {"黑龙江", "黑龙江省", "Heilongjiang"},
      {"江苏", "江苏省", "Jiangsu"},
      {"浙江", "浙江省", "Zhejiang"},
      {"安徽", "安徽省", "Anhui"},
      {"福建", "福建省", "Fujian"},
      {"江西", "江西省", "Jiangxi"},
      {"山东", "山东省", "Shandong"},
      {"河南", "河南省", "Henan"},
      {"湖北", "湖北省", "Hubei"},
      {"湖南", "湖南省", "Hunan"},
      {"广东", "广东省", "Guangdong"},
      {"海南", "海南省", "Hainan"},
      {"四川", "四川省", "Sichuan"},
      {"贵州", "贵州省", "Guizhou"},
      {"云南", "云南省", "Yunnan"},
      {"陕西", "陕西省", "Shaanxi"},
      {"甘肃", "甘肃省", "Gansu"},
      {"青海", "青海省", "Qinghai"},
      {"台湾", "台湾省", "Taiwan"},
      {"内蒙古", "内蒙古自治区", "Inner Mongolia"},
      {"广西", "广西壮族自治区", "Guangxi"},
      {"西藏", "西藏自治区", "Tibet"},
      {"宁夏", "宁夏回族自治区", "Ningxia"},
      {"新疆", "新疆维吾尔自治区", "Xinjiang"},
      {"香港", "香港特别行政区", "Hong Kong"},
      {"澳门", "澳门特别行政区", "Macao"},
      {"深圳", "深圳市", "Shenzhen"},
      {"广州", "广州市", "Guangzhou"},
      {"东莞", "东莞市", "Dongguan"},
      {"佛山", "佛山市", "Foshan"},
      {"珠海", "珠海市", "Zhuhai"},
      {"中山", "中山市", "Zhongshan"},
      {"惠州", "惠州市", "Huizhou"},
      {"汕头", "汕头市", "Shantou"},
      {"杭州", "杭州市", "Hangzhou"},
      {"宁波", "宁波市", "Ningbo"},
      {"温州", "温州市", "Wenzhou"},
      {"南京", "南京市", "Nanjing"},
      {"苏州", "苏州市", "Suzhou"},
      {"无锡", "无锡市", "Wuxi"},
      {"常州", "常州市", "Changzhou"},
      {"厦门", "厦门市", "Xiamen"},
      {"福州", "福州市", "Fuzhou"},
      {"泉州", "泉州市", "Quanzhou"},
      {"青岛", "青岛市", "Qingdao"},
      {"济南", "济南市", "Jinan"},
      {"烟台", "烟台市", "Yantai"},
      {"郑州", "郑州市", "Zhengzhou"},
      {"武汉", "武汉市", "Wuhan"},
      {"长沙", "长沙市", "Changsha"},
      {"成都", "成都市", "Chengdu"},
      {"西安", "西安市", "Xi'an"},
      {"昆明", "昆明市", "Kunming"},
      {"贵阳", "贵阳市", "Guiyang"},
      {"南宁", "南宁市", "Nanning"},
      {"海口", "海口市", "Haikou"},
      {"三亚", "三亚市", "Sanya"},
      {"大连", "大连市", "Dalian"},
      {"沈阳", "沈阳市", "Shenyang"},
      {"哈尔滨", "哈尔滨市", "Harbin"},
      {"长春", "长春市", "Changchun"},
      {"石家庄", "石家庄市", "Shijiazhuang"},
      {"太原", "太原市", "Taiyuan"},
      {"呼和浩特", "呼和浩特市", "Hohhot"},
      {"合肥", "合肥市", "Hefei"},
      {"南昌", "南昌市", "Nanchang"},
      {"兰州", "兰州市", "Lanzhou"},
      {"西宁", "西宁市", "Xining"},
      {"银川", "银川市", "Yinchuan"},
      {"乌鲁木齐", "乌鲁木齐市", "Urumqi"},
      {"拉萨", "拉萨市", "Lhasa"},
      {"台北", "台北市", "Taipei"},
    };
    // Seeded first with entries that are not in kPlaces. Because emplace never overwrites, a later
    // row using one of these keys would leave the seeded English in place.
    auto* t = new std::unordered_map<std::string, std::string>{
        {"中国", "China"},
        {"中华人民共和国", "China"},
        {"本地", "Local"},
        {"内网", "Private network"},
    };
    // Each row adds two keys that point at the same English value; a row whose short and full
    // forms were equal would add only one.
    for (const Place& p : kPlaces) {
      t->emplace(p.short_name, p.english);
      t->emplace(p.full_name, p.english);
    }
    // Hands out the raw pointer; the map is never deleted, for the same reason as in
    // countryNamesEN.
    return t;
  }();
  // Callers get a const reference and cannot add names at run time. An unknown label is simply
  // absent, and operator[] cannot be used on a const map, so lookups go through find, count or at.
  return *table;
}

}  // namespace vorkel::utils
