/*
 * resource.h: every identifier shared between the program's modules and its
 * resource script (commands, menus, dialogs, controls, icons, strings).
 *
 * Plain #defines only, so that windres can read this file as well as the
 * C++ compilers. Values are fixed: other modules and saved templates rely on
 * them, so never renumber.
 */
#ifndef PELMAR_RES_RESOURCE_H
#define PELMAR_RES_RESOURCE_H

/* Commands */
#define ID_CMD_ABOUT            104
#define ID_CMD_EXIT             105
#define ID_CMD_ANIMATE          32773
#define ID_CMD_SETTINGS         32777
#define ID_CMD_CONNECT          32778
#define ID_CMD_DISCONNECT       32779
#define ID_CMD_WEBSITE          32781
#define ID_CMD_VIEW_LOG         32785
#define ID_CMD_MODE_GLOBAL      32800
#define ID_CMD_MODE_BYPASS_CN   32801
#define ID_CMD_EDIT_RULES       32802
#define ID_CMD_SYSTEM_PROXY     32810  /* the system proxy on or off (menu item and hotkey) */
#define ID_CMD_ASK_PASSPHRASE   32910  /* the private key needs its passphrase: ask the user */
#define ID_CMD_REVIEW_HOST_KEY  32911  /* the changed host key's review (its balloon, a left click) */
#define ID_CMD_ROUTE_QUERY      32920  /* 路由查询: why a host takes its route */
#define ID_CMD_CHECK_UPDATES    32921  /* 检查更新 */
#define ID_CMD_INSTALL_UPDATE   32922  /* 安装新版本 */

/* The private messages and the timers of the windows: core/window_messages.h */

/* Menus; the tray menu's number is also the tray icon's identifier */
#define IDR_MAIN_MENU           109
#define IDR_TRAY_MENU           130

/* Dialogs */
#define IDD_ABOUT               103
#define IDD_SETTINGS            129
#define IDD_PASSPHRASE          140    /* the private key's passphrase */
#define IDD_HOST_KEY            141    /* a changed host key, reviewed */
#define IDD_ROUTE_QUERY         150

/* Icons */
#define IDI_APP                 107
#define IDI_CONNECTING_1        130
#define IDI_CONNECTING_2        131
#define IDI_CONNECTING_3        132
#define IDI_CONNECTING_4        133
#define IDI_CONNECTED           134
#define IDI_FAILED              135

/* Strings */
#define IDS_APP_TITLE           99
#define IDS_MAIN_TEXT           106
#define IDS_NETWORK_ERROR       108
#define IDS_WINDOW_CLASS        109
#define IDS_REFUSED             110
#define IDS_PROXY_INFO          305
#define IDS_AUTH_FAILED         306
#define IDS_TIMEOUT             307
#define IDS_ALREADY_RUNNING     308
#define IDS_PASSWORD_NOT_LATIN1 309
#define IDS_PASSWORD_NOT_STORED 310
#define IDS_RECONNECTING        311
#define IDS_PROXY_PORT_BUSY     312
#define IDS_HOST_KEY_CHANGED    313
#define IDS_SYSTEM_PROXY_JOURNAL_UNREADABLE 314
/* Lines of the log (pelmar.log); printf-style formats */
#define IDS_LOG_ATTEMPT         330
#define IDS_LOG_OUTCOME         331
#define IDS_LOG_LOST            332
#define IDS_LOG_RESTORE            333
#define IDS_LOG_SYSTEM_PROXY_SET       334
#define IDS_LOG_SYSTEM_PROXY_GIVEN_BACK  335
#define IDS_LOG_STARTED         336
#define IDS_LOG_STOPPED         337
#define IDS_LOG_DISCONNECTED    338
#define IDS_LOG_NO_CREDENTIALS  339
#define IDS_LOG_CLIENT_NOT_STARTED 340
#define IDS_LOG_NO_HOST         341
#define IDS_LOG_TOO_LONG        342
#define IDS_LOG_NOT_LATIN1      343
#define IDS_LOG_NOT_ONE_LINE    344
#define IDS_LOG_CLIENT_EXITED   345
#define IDS_LOG_CLIENT_STARTED_AGAIN 346
#define IDS_LOG_SYSTEM_PROXY_JOURNAL_UNREADABLE 347
/* Routing: the modes' names, the tooltip's and the log's lines, the rules file */
#define IDS_MODE_GLOBAL         360
#define IDS_MODE_BYPASS_CN      361
#define IDS_TIP_WITH_MODE       362
#define IDS_LOG_MODE            363
#define IDS_LOG_MODE_CHANGED    364
#define IDS_RULES_EXAMPLE       365
#define IDS_LOG_RULES_CREATED   366
#define IDS_LOG_MODE_NOT_SENT   367
/* The probes of the server list: the notes beside the entries, their log line */
#define IDS_PROBE_MS            380
#define IDS_PROBE_NO_ANSWER     381
#define IDS_PROBE_REFUSED       382
#define IDS_PROBE_NOT_SSH       383
#define IDS_PROBE_NAME_NOT_FOUND 384
#define IDS_PROBE_UNREACHABLE   385
#define IDS_PROBE_NO_HOST       386
#define IDS_PROBE_BAD_PORT      387
#define IDS_PROBE_RUNNING       388
#define IDS_SWITCHED_SERVER     389
#define IDS_SERVER_IN_USE       390
#define IDS_LOG_PROBE           391
#define IDS_LOG_SWITCH          392
#define IDS_LOG_NO_SERVER_ANSWERED 393
#define IDS_LOG_FAILOVER_PROBE  394
#define IDS_ABOUT_SERVER        395
#define IDS_ABOUT_NOT_CONNECTED 396
#define IDS_TRAFFIC_TIP         400
#define IDS_TRAFFIC_TIP_NO_COUNTS 401
#define IDS_LAN_TIP             402
#define IDS_LOG_TRAFFIC_TOTAL   403
#define IDS_SIZE_UNITS          404
#define IDS_MENU_SYSTEM_PROXY   405
#define IDS_SYSTEM_PROXY_REFUSED 406
#define IDS_HOTKEY_TAKEN        407
#define IDS_LOG_HOTKEY_TAKEN    408
#define IDS_LOG_HOTKEY_INVALID  409
#define IDS_LAN_ON              410
#define IDS_LAN_NO_ADDRESS      411
#define IDS_LAN_ADDRESSES       412
#define IDS_LAN_ADDRESSES_NONE  413
#define IDS_LOG_LAN             414
#define IDS_LOG_TRAY_WAIT       420
#define IDS_LOG_TRAY_REFUSED    421
#define IDS_LOG_PROXY_TOO_LONG  640  /* the HTTP proxy's command line does not fit: not started */
/* Updates (the signed manifest, the tables, Pelmar's own) and the route query */
#define IDS_LOG_UPDATES_OFF         570
#define IDS_LOG_UPDATES_BAD_KEY     571
#define IDS_LOG_MANIFEST_ACCEPTED   572
#define IDS_LOG_MANIFEST_UNCHANGED  573
#define IDS_LOG_MANIFEST_REFUSED    574
#define IDS_LOG_ITEM_FETCHED        575
#define IDS_LOG_ITEM_REFUSED        576
#define IDS_LOG_ITEM_SKIPPED        577
#define IDS_LOG_TABLE_IN_USE        578
#define IDS_LOG_TABLE_NOT_LOADED    579
#define IDS_LOG_LEFTOVERS_REMOVED   580
#define IDS_LOG_NEW_VERSION         581
#define IDS_LOG_SETUP_READY         582
#define IDS_LOG_UPDATED             583
#define IDS_LOG_UPDATE_NOT_DONE     584
#define IDS_WHY_NO_ANSWER           585
#define IDS_WHY_HTTP_STATUS         586
#define IDS_WHY_TOO_LARGE           587
#define IDS_WHY_TRUNCATED           588
#define IDS_WHY_HASH                589
#define IDS_WHY_MANIFEST            590
#define IDS_WHY_REPLAY              591
#define IDS_WHY_NOT_NEWER           592
#define IDS_WHY_DISK                593
#define IDS_WHY_NO_PROXY_ANSWER     594
#define IDS_NEW_VERSION_BALLOON     595
#define IDS_SETUP_REFUSED_BALLOON   596
#define IDS_NO_NEWER_VERSION        597
#define IDS_ABOUT_TABLES            598
#define IDS_TABLE_ORIGINS           599  /* built in | updated */
#define IDS_ROUTE_ANSWER            601
#define IDS_ROUTE_WAYS              602  /* direct | through the tunnel */
#define IDS_NEED_CONNECTION         603
#define IDS_ROUTE_REASONS           604  /* one text per reason, '|' between them */
#define IDS_ROUTE_INVALID           605
#define IDS_ROUTE_NO_PROXY          606
#define IDS_ROUTE_WAITING           607
#define IDS_LOG_UPDATE_OPEN_FAILED  608
#define IDS_TABLE_FALLBACK          609  /* the previous version | the built-in table */
/* The tunnel's further SSH connections (610-629) */
#define IDS_LOG_EXTRA_UP        610
#define IDS_LOG_EXTRA_LOST      611
#define IDS_LOG_EXTRA_LIMIT     612
#define IDS_LOG_SSH_CONNECTIONS_RANGE 613
#define IDS_LOG_EXTRA_NOT_STARTED 614
#define IDS_CONNECTIONS_TIP     615
#define IDS_LOG_SYSTEM_PROXY_GIVEN_BACK_NO_OPTIONS 500  /* values back, journal gone, per-connection options not set */
#define IDS_KEY_PASSPHRASE_WRONG 530 /* key login: balloons */
#define IDS_KEY_UNUSABLE        531
#define IDS_KEY_FILE_MISSING    532
#define IDS_FAILOVER_UNSEEN     533
#define IDS_LOG_FAILOVER_UNSEEN 534  /* key login: the log */
#define IDS_LOG_KEY_LOGIN       535
#define IDS_LOG_KEY_FILE_MISSING 536
#define IDS_LOG_KEY_FILE_TOO_LONG 537
#define IDS_LOG_BAD_PIN         538
#define IDS_LOG_PASSPHRASE_ASKED 539
#define IDS_LOG_PASSPHRASE_CANCELLED 540
#define IDS_LOG_HOST_KEY        541
#define IDS_LOG_HOST_KEY_OFFERED 542
#define IDS_LOG_HOST_KEY_ACCEPTED 543
#define IDS_LOG_HOST_KEY_DECLINED 544
#define IDS_PASSPHRASE_PROMPT   545  /* key login: the dialogs */
#define IDS_ABOUT_HOST_KEY      546
#define IDS_ABOUT_HOST_KEY_NONE 547
#define IDS_HOST_KEY_SERVER     548
#define IDS_HOST_KEY_STORED_NONE 549
#define IDS_HOST_KEY_UNREADABLE 550
#define IDS_HOST_KEY_PINNED_LABEL 551
#define IDS_HOST_KEY_PINNED_NOTE 552
#define IDS_HOST_KEY_NOT_REPORTED 553
#define IDS_KEY_FILE_FILTER     554
#define IDS_KEY_FILE_TITLE      555

/* Controls */
#ifndef IDC_STATIC
#define IDC_STATIC              (-1)
#endif
#define IDC_PASSWORD            1001
#define IDC_USER_NAME           1002
#define IDC_AUTO_CONNECT        1004
#define IDC_SERVER              1005
#define IDC_USER_NAME_LABEL     1006
#define IDC_PASSWORD_LABEL      1007
#define IDC_SERVER_LABEL        1008
#define IDC_PORT_LABEL          1009
#define IDC_USER_NAME_HINT      1010
#define IDC_PASSWORD_HINT       1011
#define IDC_HOMEPAGE_LINK       1010   /* About dialog; same number as the hint */
#define IDC_SECOND_SITE_LINK    1011   /* About dialog; same number as the hint */
#define IDC_PORT                1012
#define IDC_MAIL_LINK           1013
#define IDC_SIGNUP_LINK         1015
#define IDC_OPEN_BROWSER        1016
#define IDC_AUTO_RECONNECT      1017
#define IDC_START_AT_LOGIN      1018
#define IDC_PROBE_SERVERS       1020
#define IDC_AUTO_FAILOVER       1021
#define IDC_SERVER_IN_USE       1022   /* About dialog */
#define IDC_ROUTE_HOST          1130   /* route query: the name or address asked about */
#define IDC_ROUTE_ASK           1131   /* route query: 查询 */
#define IDC_ROUTE_RESULT        1132   /* route query: the answer */
#define IDC_ABOUT_TABLES        1133   /* About dialog: the tables' dates and origins */
#define IDC_ALLOW_LAN           1030
#define IDC_LAN_ADDRESSES       1031
#define IDC_BLOCK_WHEN_DOWN     1100   /* 断网保护: block_when_down */
#define IDC_HOST_KEY_IN_USE     1110   /* About dialog: the connected server's host key */
#define IDC_KEY_FILE_LABEL      1111   /* settings dialog: the private key file */
#define IDC_KEY_FILE            1112
#define IDC_KEY_FILE_BROWSE     1113
#define IDC_PASSPHRASE_PROMPT   1114   /* passphrase dialog */
#define IDC_PASSPHRASE          1115
#define IDC_PASSPHRASE_NOTE     1116
#define IDC_HOST_KEY_SERVER     1117   /* host key dialog */
#define IDC_HOST_KEY_STORED_LABEL 1118
#define IDC_HOST_KEY_STORED     1119
#define IDC_HOST_KEY_OFFERED_LABEL 1120
#define IDC_HOST_KEY_OFFERED    1121
#define IDC_HOST_KEY_WARNING    1122

#endif /* PELMAR_RES_RESOURCE_H */
