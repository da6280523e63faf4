# The back end's fuzz targets: request bodies and records from the browser,
# the local sites' HTTP handling, the live channel's messages, downloaded
# archives, notification templates and plugin versions and ids.
orvella_fuzz(json_records SOURCES json_records_fuzz.cpp LIBS orvella_models)
orvella_fuzz(json_body SOURCES json_body_fuzz.cpp LIBS orvella_controllers orvella_updater)
orvella_fuzz(template SOURCES template_fuzz.cpp LIBS orvella_notifications orvella_models)
orvella_fuzz(semver SOURCES semver_fuzz.cpp LIBS orvella_app orvella_packaging)
orvella_fuzz(zip SOURCES zip_fuzz.cpp LIBS orvella_zip orvella_log)
orvella_fuzz(http_sites SOURCES http_sites_fuzz.cpp LIBS orvella_app)
orvella_fuzz(realtime SOURCES realtime_fuzz.cpp LIBS orvella_app)
